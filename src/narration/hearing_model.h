// The numbers that decide where a recording's voice sounds, which of a
// transcript's hearings of a narration count, and how the words no hearing
// times are placed: each with its unit and why it has the value it has. One
// value holds them all, passed to the word alignment (snap_words) and to the
// speech finder; its defaults are the program's own, and only a bench sets
// others to see what each number buys. The rules that use them are in
// speech_finder.cc, voice_pace.h and word_alignment.cc. Plain values;
// thread-safe to share once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rb {

// The speech finder's numbers (SpeechFinder, speech_finder.h). Its frames
// are 10 ms; the times below are read in whole frames.
struct FinderModel {
  // --- The background and the voice around a moment ------------------------

  // The background around a moment: the loudness that the quietest 5% of the
  // 10 s on either side reach. A voice leaves gaps between its words and
  // phrases, so even a dense narration holds that much background, and a
  // noise that changes slowly (a fan, a passing car, music fading) is
  // followed.
  std::uint64_t background_reach_ms = 10000;
  double background_share = 0.05;
  // The background is read every 100 ms and held in between: it changes over
  // seconds, and reading it for every frame costs ten times as much.
  std::uint64_t background_step_ms = 100;

  // dB. A sound stands out from the background by 12 dB somewhere (a
  // syllable's vowel), and lasts while it stays 6 dB above it (the
  // consonants around it). A steady noise's loudness wanders by a dB or two
  // a frame, so it never stands out; a voice 25 dB above its noise floor
  // stands out by far.
  float stands_out_db = 12;
  float lasts_db = 6;

  // The voice around a moment: the loudness that its loudest 10% of the same
  // 20 s reach. A sound more than 50 dB under it is no part of it: the decay
  // a voice leaves in a pause, a breath, the hiss of a clean recording.
  // Weighed against the voice, the margin moves with the recording's level.
  double voice_share = 0.9;
  float under_the_voice_db = 50;

  // --- Music ---------------------------------------------------------------

  // Music: where the sound holds its spectrum. Spectra 50 ms apart (the
  // finder's kSteadyLagFrames) are much the same, their magnitudes' cosine
  // at least 0.9, through a held note or chord; a voice changes from one
  // sound to the next within that time, and a room's echo only smears the
  // change (speech, echoing or not, holds its spectrum in at most about 60%
  // of the frames of any second, music in over 95%). 0.8 takes a voice
  // under an organ as loud as itself for music, 0.95 misses sung notes
  // (the curve is in bench/README.md).
  float steady_likeness = 0.9f;
  // Bins of 16 Hz. The spectrum is compared from 94 Hz up, below a voice's
  // lowest pitch: a microphone's steady offset would otherwise hold every
  // spectrum alike, and the thump of a drum comes and goes on every beat of
  // music. A bound: from 3 to 12 the real-speech bench answers alike.
  std::size_t lowest_bin = 6;
  // Music is where the spectrum holds in 80% of the frames within half a
  // second either side: a long vowel, even a sung one, holds it for a few
  // tenths of a second among sounds that do not, and silence, breath and
  // noise never hold it. From there, music reaches through the held sounds
  // next to it. A quarter second or 90% loses music the finder's tests
  // hold; a second, 70% or 90% loses sung notes, a piano or a voice on an
  // organ on the real-speech bench (bench/README.md).
  std::uint64_t music_reach_ms = 500;
  double music_share = 0.8;
  // dB. Held notes no more than this far under the voice around them (its
  // loudest tenth) are music even where they stand out of nothing (a long
  // passage of music is its own background); a mains hum lies further under
  // a voice. On the real-speech bench 20 dB took half the voice under an
  // organ 5 dB under its mean for music too, 12 dB a fifth.
  float music_under_the_voice_db = 12;
  // A sound shorter than a syllable (100 ms) next to music is part of it.
  std::uint64_t music_edge_ms = 100;

  // --- A beat ----------------------------------------------------------------

  // Music with a beat (drums, a sung or strummed tune) need not hold its
  // spectrum: it is told by its onsets, the frames where the sound grows,
  // coming again at a steady lag. Two stretches of 2 s, one a lag of a
  // quarter of a second to two seconds after the other (240 to 30 beats a
  // minute; a kick and a snare a beat apart sound unlike, and the two beats
  // that come again are 1.6 s long at 75), both sounding in at least half
  // their frames, whose halves' onsets correlate by at least 0.8, are music;
  // where stretches of 1.5 s find the beat go on from there, it goes on
  // (shorter stretches come closer to a voice beside the music, and find the
  // end of a sung intro that fades). A beat lasts at least 4 s: a voice's
  // words may come evenly for a sentence. A voice over the music breaks the
  // beat, and is heard. The lags are a bound (the tempos of music), and so
  // is the half that must sound (a silence holds no beat); the rest are
  // measured, on the real-speech bench and on the alignment bench's voices,
  // whose words come far more evenly than any speaker's (bench/README.md): a
  // likeness of 0.7, a beat of 3 s, stretches of 1.5 s alone or edges read
  // by 1 s take some of those voices for music; 0.9 loses the sung intros.
  std::uint64_t beat_window_ms = 2000;
  std::uint64_t beat_edge_window_ms = 1500;
  std::uint64_t shortest_beat_ms = 250;
  std::uint64_t longest_beat_ms = 2000;
  double beat_likeness = 0.8;
  double beat_sound_share = 0.5;
  std::uint64_t beat_held_ms = 4000;
  // dB. Over a beat's loop, a sound lasts while it is 4 dB louder than the
  // loop's quietest repeats at that point of it, and stands out as over any
  // background. The loop repeats itself to a dB or two (a hat's noise
  // differs from bar to bar). On the real-speech bench's drums, 2, 3 and 4
  // dB answered alike; at 6 dB the voice's softer syllables where a kick
  // is at its loudest read as pauses, and one case lost 15 points.
  float over_the_loop_db = 4;

  // --- A voice on a bed ------------------------------------------------------

  // An organ or pad held under a voice is the background its words are
  // weighed against, and a voice only a few dB over it never stands out by a
  // vowel's 12 dB: its words would read as silence. So where the voice's
  // loudest tenth lies less than 18 dB over the background, a sound that
  // lasts (6 dB over it) but stands out nowhere is a voice all the same,
  // when a tenth of the frames that last nothing within the background's
  // reach hold their spectrum: a bed's notes hold it between the words,
  // where noise and a room's hush hold it in at most a few hundredths. Music
  // is then taken out of it as from any sound. On the real-speech bench a
  // voice under an organ 5 dB under its mean went from 8-89% of its words
  // within 400 ms to 77-100%, at its mean from 38% on average to 65%; a slow
  // voice at the organ's level lost (20 to 7%, an even spread 8%), and
  // nothing but the organ cases moved. 14 to 18 dB answer alike, and a
  // share of 0.1 or 0.25 (the curves are in bench/README.md).
  float bed_within_db = 18;
  double bed_share = 0.1;

  bool operator==(const FinderModel&) const = default;
};

// The word alignment's numbers (snap_words, word_alignment.h; the pace in
// voice_pace.h), and the finder's that measure the recording it aligns to.
struct HearingModel {
  // --- Where the voice sounds ------------------------------------------------

  // Milliseconds. A sound this short between two silences, or after the last
  // one, is no voice: a click, or the rounding of the recording's length.
  std::uint64_t shortest_sound_ms = 30;
  // Milliseconds. A stretch lies in a silence when it is this far or more
  // from any sound and from any stretch that cannot be told: a service that
  // answers words there made them up, or mistimed them.
  std::uint64_t silence_margin_ms = 100;

  // --- A hearing met by chance ----------------------------------------------

  // Milliseconds. A transcript's words within this time around where the pace
  // puts a narration word may meet it by chance: the reach of the search for
  // a word's hearings, and the spread of a chance hearing's time.
  double chance_reach_ms = 20000;
  // A share of the transcript's words. However short the transcript, a
  // service writes a word it did not hear about once in a thousand words...
  double stray_word_share = 0.001;
  // ...of about this many letters (English words average five).
  double stray_word_letters = 5;

  // Letters. A word of an alphabet takes times from the transcript only when
  // nearly all its letters were heard together and little else was heard
  // with them: a word of up to 3 letters whole, one of up to 7 with a letter
  // wrong, up to 11 with two, a longer one with one in 5. English words share
  // most of their letters, so letters paired by chance with other words are
  // no hearing.
  std::size_t whole_word_letters = 3;
  std::size_t one_wrong_letters = 7;
  std::size_t two_wrong_letters = 11;
  std::size_t letters_a_wrong_one = 5;

  // --- The pace ---------------------------------------------------------------

  // Milliseconds. The services' times, and the words' own lengths, are this
  // rough: a step between two hearings is never told closer than this.
  double slack_ms = 400;
  // Milliseconds of variance a millisecond of a step adds: a speaker's pace
  // changes from sentence to sentence but evens out over many, so a step of a
  // few words may take half as long again as the pace says (one standard
  // deviation at a second), one of a minute keeps it within 5%, and a minute's
  // step a third longer costs as much as a pause.
  double drift_ms = 150;
  // Times the usual pace: no one says a stretch faster than this.
  double fastest = 3.5;
  // Nats. What a pause costs a chain of hearings at most, however long (a
  // speaker may stop for a minute); before the first hearing or after the
  // last, where music before or after the narration is common, less.
  double most_cost = 8;
  double most_at_the_edges = 3;
  // The stray (in units of a step's variance, halved) within which a stretch
  // keeps the pace: as closely as two sentences said at their own paces.
  double keeps_the_pace = 2;
  // Milliseconds and letters. Less than this between the first word heard
  // and the last says little of a pace: a word or two, or a phrase said
  // quickly; the transcript's own pace is used instead.
  double pace_span_ms = 2000;
  double pace_letters = 20;

  // Times. Words no hearing times before the first word heard, or after the
  // last, fill the speech measured there unless it holds more than this many
  // times what their letters need at the pace: then it holds something else
  // as well (an ad-lib, another speaker, music not told apart), and they are
  // said at the pace next to the word heard. A narrator's pace wanders by a
  // third from passage to passage, never by half.
  double far_more_speech = 2;

  // Letters a millisecond. No narrator says more than this (twice a fast
  // one's 15 letters a second): a recording whose measure finds less sound
  // than the narration needs at this pace took the voice for music (a voice
  // under a held chord as loud as itself), and its transcript alone times it.
  double most_letters_a_ms = 0.03;

  // --- The share of the narration heard right ---------------------------------

  // Pairs, in standard deviations of the pairs chance gives. Two neighbours
  // heard in neighbouring entries tell the share heard right, less the pairs
  // chance would give and this many of their standard deviations, so that a
  // transcript of other words is taken for one...
  double chance_pairs_spread = 2;
  // ...and plus this share of a pair, so that a transcript that pairs
  // nothing is still taken to hear a little of the narration (one word in 20
  // of 100, one in 45 of 500).
  double pairs_granted = 0.25;
  // The share is taken as no less than one word in 200 (what a hearing
  // costs for the share not heard right is then at most 5.3 nats) and no
  // more than 98% (a service mishears a word now and then).
  double least_heard_right = 0.005;
  double most_heard_right = 0.98;

  // --- The transcript's order -------------------------------------------------

  // Entries of variance in where a hearing lies after the one before, however
  // few words lie between: half an entry, so one entry off its place (a word
  // split in two, a filler) costs a nat.
  double order_floor = 0.5;
  // Entries of variance each narration word between two hearings adds to
  // where the second lies: a service adds a filler or leaves out a word now
  // and then, about one word in four.
  double added_or_lost = 0.25;
  // Hearings. A chain looks this far back for the hearing before. A bound on
  // the work, not a rule: the search stops earlier where no hearing further
  // back could still win, and looking further back changes some answers (a
  // real-speech fixture with room echo, 84.6% within 400 ms, is 91.0% at
  // 1,000), at a cost that grows with it for 20,000 words.
  std::size_t look_back = 96;

  // --- Hearings found again by their place ------------------------------------

  // Milliseconds. An entry that holds a word whole within this time of where
  // the words kept put it is one of its hearings...
  std::uint64_t nearby_ms = 10000;
  // ...the nearest this many at most: a word said often ("the") has more.
  std::size_t most_nearby = 8;
  // Entries. Beside an entry holding a neighbour of a word, the nearest this
  // many of the neighbour's entries to where the words kept put it are looked
  // at: enough for a common word, bounded for a narration of 20,000 words.
  std::size_t most_beside = 32;
  // Letters. A word this long or longer counts as heard beside its neighbour
  // with one letter off; a shorter one ("an" for "on") must be heard whole.
  std::size_t long_word = 4;
  // Without a voice, how much more a hearing beside a neighbour's counts than
  // one alone: twice, so a phrase heard as said wins over the same word met
  // once elsewhere.
  double beside_weight = 2;

  // Phrases, and shares. Where the chain held to the voice's pace gives up
  // more than half the phrases (words heard in order beside a neighbour, one
  // of the two seldom met by chance) that the transcript alone keeps in order,
  // and they are at least 4 and a fifth of the narration's words (a
  // transcript of other words meets a few per cent of them in chance pairs),
  // the recording's measure has misled the pace, and the transcript alone
  // times the narration. A transcript heard right loses none to the pace.
  std::size_t fewest_phrases = 4;
  double phrases_a_word = 0.2;
  double most_phrases_lost = 0.5;

  // Words. A chain of hearings held to the voice's pace times the narration
  // only when it gains more than the same entries heard half a narration
  // away, by ln(words / gain_free_words) nats besides (none for a narration
  // of at most that many words): chance offers a chain every word's
  // hearings, and the best of n chance gains lies about ln n above one. Transcripts of other words gain 0 to 1.5 nats where
  // the moved one gains 0, and at 2,000 and 4,000 words their few hearings
  // put words 23 to 223 s from their place; a chain that heard a narration
  // gains hundreds, and the few words a quiet recording of 60 gives, 3.6 to
  // 7.6. In the alignment bench 5, 10 and 20 answer alike.
  double gain_free_words = 10;

  // A transcript whose chain of hearings does not beat chance at the
  // voice's pace may still have heard the voice in single words, seldom two
  // in a row (a voice under drums, or between sung verses): the words it
  // keeps in order then place the narration, and the voice's time is shared
  // between them, when they weigh more than `over_chance` times what the
  // same entries keep in order with their words in the reverse order, and
  // more than `least_evidence` nats besides (odds of about 3,000 to 1; a
  // transcript of other words weighs about what its reverse does); and when
  // they are at least `least_heard_in_order` of the narration's words (one
  // in 25): fewer, and one met by chance among them would misplace the
  // hundreds of words around it (a noisy recording of 435 words kept 6,
  // 1.4 %, and lost 24 points against the narration spread over the voice;
  // the few right hearings of a voice under drums or between sung verses
  // were 5 to 10 %).
  double over_chance = 2;
  double least_evidence = 8;
  double least_heard_in_order = 0.04;

  // A stretch said off the script (an ad-lib, another speaker) adds entries
  // but no narration words. Where the transcript holds more than
  // `far_more_entries` times as many entries a word as the median step
  // between words heard whole that it keeps in order, of at least
  // `fewest_entry_steps` such steps, the transcript's order expects that
  // median between two hearings: an ad-lib of 18 s before a closing
  // sentence otherwise expects 4 entries a word, and "it as the end" loses
  // its "it". Closer to 1, a slow voice's steps (a service splits a slow
  // word now and then) cost its music cases 1 to 5 points on the
  // real-speech bench.
  double far_more_entries = 1.5;
  std::size_t fewest_entry_steps = 8;

  // --- Sentence ends ------------------------------------------------------------

  // Entries. Timed by its transcript alone, two words heard in one sentence
  // or clause more than `off_script_entries` entries apart, and
  // `entries_a_word_at_most` for each word between them, besides (a
  // character a Chinese entry, two to a word; a filler or a word heard in
  // two now and then), have something said off the script between them...
  std::size_t off_script_entries = 8;
  std::size_t entries_a_word_at_most = 2;
  // ...and keeping both costs this many hearings, since one seldom stops
  // mid-phrase to say it: more than the two of a phrase met in an ad-lib win
  // over the one word heard beside its own sentence ("it was" said off the
  // script, "it as the end" closing), less than a phrase heard whole either
  // side of an aside gains by keeping both. Two neighbours with a word of
  // their sentence said again between them cost as much.
  double mid_phrase_stray = 3;

  // Sentences. Unheard words are held to the pauses that end their
  // sentences, the pauses found matched to the sentence and clause ends
  // over a whole stretch at once. Nats: a sentence said straight on into the
  // next costs this much (nine in ten end in a pause)...
  double sentence_said_on = 2.2;
  // ...a pause at a clause's end (a comma, a colon) this much more than
  // none (a reader stops at fewer than half)...
  double clause_paused = 0.4;
  // ...and a pause at no sentence's or clause's end, a breath, this much.
  double breath = 2;
  // Three bounds for speed, each far enough that the answers no longer move.
  // Deviations of the pace: a pause is sought only among the sentence ends
  // the letters put this close to it (four cost the pace 8 nats, more than a
  // run of sentence ends said on). Nats: of the choices for one pause, only
  // those within this much of the likeliest go on, each weighed with the
  // least the rest of the stretch must still cost it. Pauses: at most this
  // many in a row are breaths. In the alignment bench, `--poor 1 ... 16` at
  // 4,000 words answers alike from 4 to 8 deviations (2 moves some), 6 to
  // 24 nats and 8 to 48 breaths; its voice read as pausing every 0.75 s,
  // alike from 12 to 1,000 nats and 12 to 24 breaths (20,000 words land
  // 38 s off with 6 nats, 0.1 s closer with 8 breaths). Without the last
  // two, 20,000 words over two hours of a recording that pauses every
  // 0.65 s took 27 s; with them, 2 s.
  double break_reach = 4;
  double break_beam = 12;
  std::size_t most_breaths = 12;

  // The recording's measure.
  FinderModel finder;

  bool operator==(const HearingModel&) const = default;
};

// The names of the model's numbers, its members' own ("most_cost",
// "finder.music_share"), in the order the model holds them.
std::vector<std::string_view> ModelNumberNames();

// Sets the number `name` (one of ModelNumberNames) of `model` to `value`,
// written as a decimal number: a whole one for a count or a time in
// milliseconds. Fails, leaving the model as it was, with "no model number is
// called \"{name}\"" or "{name} takes {a number | a whole number of 0 or
// more}, not \"{value}\"".
Result<void> SetModelNumber(HearingModel& model, std::string_view name, std::string_view value);

}  // namespace rb
