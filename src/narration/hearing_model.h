// The numbers that decide which of a transcript's hearings of a narration
// count, and how the words no hearing times are placed: each with its unit
// and why it has the value it has. The rules that use them are in
// voice_pace.h and word_alignment.cc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rb::hearing {

// --- A hearing met by chance ------------------------------------------------

// Milliseconds. A transcript's words within this time around where the pace
// puts a narration word may meet it by chance: the reach of the search for
// a word's hearings, and the spread of a chance hearing's time.
inline constexpr double kChanceReachMs = 20000;
// A share of the transcript's words. However short the transcript, a
// service writes a word it did not hear about once in a thousand words...
inline constexpr double kStrayWordShare = 0.001;
// ...of about this many letters (English words average five).
inline constexpr double kStrayWordLetters = 5;

// --- The pace -------------------------------------------------------------

// Milliseconds. The services' times, and the words' own lengths, are this
// rough: a step between two hearings is never told closer than this.
inline constexpr double kSlackMs = 400;
// Milliseconds of variance a millisecond of a step adds: a speaker's pace
// changes from sentence to sentence but evens out over many, so a step of a
// few words may take half as long again as the pace says (one standard
// deviation at a second), one of a minute keeps it within 5%, and a minute's
// step a third longer costs as much as a pause.
inline constexpr double kDriftMs = 150;
// Times the usual pace: no one says a stretch faster than this.
inline constexpr double kFastest = 3.5;
// Nats. What a pause costs a chain of hearings at most, however long (a
// speaker may stop for a minute); before the first hearing or after the
// last, where music before or after the narration is common, less.
inline constexpr double kMostCost = 8;
inline constexpr double kMostAtTheEdges = 3;
// The stray (in units of a step's variance, halved) within which a stretch
// keeps the pace: as closely as two sentences said at their own paces.
inline constexpr double kKeepsThePace = 2;
// Milliseconds and letters. Less than this between the first word heard
// and the last says little of a pace: a word or two, or a phrase said
// quickly; the transcript's own pace is used instead.
inline constexpr double kPaceSpanMs = 2000;
inline constexpr double kPaceLetters = 20;

// Times. Words no hearing times before the first word heard, or after the
// last, fill the speech measured there unless it holds more than this many
// times what their letters need at the pace: then it holds something else
// as well (an ad-lib, another speaker, music not told apart), and they are
// said at the pace next to the word heard. A narrator's pace wanders by a
// third from passage to passage, never by half.
inline constexpr double kFarMoreSpeech = 2;

// Letters a millisecond. No narrator says more than this (twice a fast
// one's 15 letters a second): a recording whose measure finds less sound
// than the narration needs at this pace took the voice for music (a voice
// under a held chord as loud as itself), and its transcript alone times it.
inline constexpr double kMostLettersAMs = 0.03;

// --- The transcript's order -------------------------------------------------

// Entries of variance each narration word between two hearings adds to
// where the second lies: a service adds a filler or leaves out a word now
// and then, about one word in four.
inline constexpr double kAddedOrLost = 0.25;
// Hearings. A chain looks this far back for the hearing before. A bound on
// the work, not a rule: the search stops earlier where no hearing further
// back could still win, and looking further back changes some answers (a
// real-speech fixture with room echo, 84.6% within 400 ms, is 91.0% at
// 1,000), at a cost that grows with it for 20,000 words.
inline constexpr std::size_t kLookBack = 96;

// --- Hearings found again by their place ----------------------------------

// Milliseconds. An entry that holds a word whole within this time of where
// the words kept put it is one of its hearings...
inline constexpr std::uint64_t kNearbyMs = 10000;
// ...the nearest this many at most: a word said often ("the") has more.
inline constexpr std::size_t kMostNearby = 8;
// Entries. Beside an entry holding a neighbour of a word, the nearest this
// many of the neighbour's entries to where the words kept put it are looked
// at: enough for a common word, bounded for a narration of 20,000 words.
inline constexpr std::size_t kMostBeside = 32;
// Letters. A word this long or longer counts as heard beside its neighbour
// with one letter off; a shorter one ("an" for "on") must be heard whole.
inline constexpr std::size_t kLongWord = 4;
// Without a voice, how much more a hearing beside a neighbour's counts than
// one alone: twice, so a phrase heard as said wins over the same word met
// once elsewhere.
inline constexpr double kBesideWeight = 2;

// Phrases, and shares. Where the chain held to the voice's pace gives up
// more than half the phrases (words heard in order beside a neighbour, one
// of the two seldom met by chance) that the transcript alone keeps in order,
// and they are at least 4 and a fifth of the narration's words (a
// transcript of other words meets a few per cent of them in chance pairs),
// the recording's measure has misled the pace, and the transcript alone
// times the narration. A transcript heard right loses none to the pace.
inline constexpr std::size_t kFewestPhrases = 4;
inline constexpr double kPhrasesAWord = 0.2;
inline constexpr double kMostPhrasesLost = 0.5;

// A transcript whose chain of hearings does not beat chance at the voice's
// pace may still have heard the voice in single words, seldom two in a row
// (a voice under drums, or between sung verses): the words it keeps in
// order then place the narration, and the voice's time is shared between
// them, when they weigh more than twice (`kOverChance`) what the same
// entries keep in order with their words in the reverse order, and more
// than `kLeastEvidence` nats besides (odds of about 3,000 to 1; a
// transcript of other words weighs about what its reverse does); and when
// they are at least one narration word in 25 (`kLeastHeardInOrder`):
// fewer, and one met by chance among them would misplace the hundreds of
// words around it (a noisy recording of 435 words kept 6, 1.4 %, and lost
// 24 points against the narration spread over the voice; the few right
// hearings of a voice under drums or between sung verses were 5 to 10 %).
inline constexpr double kOverChance = 2;
inline constexpr double kLeastEvidence = 8;
inline constexpr double kLeastHeardInOrder = 0.04;

// --- Sentence ends ----------------------------------------------------------

// Sentences. Unheard words are held to the pauses that end their sentences
// only in a stretch of at most this many: each pause is matched from the
// last one taken, and over more sentences one breath taken for a sentence's
// end, or one end not heard as a pause, shifts every sentence after it (in
// the alignment bench, the last fifth of 2,000 words not heard, about 40
// sentence ends, lands a median 4.6 s off with 256, 1.0 s with 32, an even
// spread over the speech left 0.8 s; 20,000 words heard nowhere, 37 s
// uncapped, 7.7 s with 256).
inline constexpr std::size_t kMostSentenceBreaks = 32;

}  // namespace rb::hearing
