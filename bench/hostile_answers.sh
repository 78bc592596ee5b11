#!/usr/bin/env bash
# Every command that calls an outside service, against loopback services that
# answer far too much: 1.5 GiB with a stated Content-Length, and an endless
# chunked body. One reelbinder-invoke process per command and answer kind,
# with its wall time, its peak resident memory (GNU time's "maximum resident
# set size"), the megabytes the service got out before the program hung up,
# and the answer. The goal is a peak below 100 MB everywhere.
#
# Commands whose first answers are small JSON that names a file (speech tasks,
# image jobs) are led there by scripted answers, so the file itself is the
# oversized answer.
#
# Run by hand after a build:
#   bench/hostile_answers.sh [build folder] [name filter]
# Needs python3, /usr/bin/time and timeout.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
filter="${2:-}"
exec python3 - "$build" "$filter" <<'PY'
import http.server, json, os, resource, shutil, socketserver, subprocess, sys, tempfile, threading

build, only = sys.argv[1], sys.argv[2]
invoke = os.path.join(build, 'bin', 'reelbinder-invoke')
ffmpeg = os.path.join(build, 'bin', 'ffmpeg')
HUGE = 3 << 29  # 1.5 GiB
# A guard for the machine, not part of the measure: a program that holds the
# whole answer fails its allocation here instead of taking the memory of
# everything else.
ADDRESS_SPACE_MOST = 6 << 30

def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_MOST, ADDRESS_SPACE_MOST))
PIECE = b'a' * (1 << 20)

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

def make_server(endless):
    routes = {}
    sent = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        def log_message(self, *args):
            pass
        def count(self, n):
            with lock:
                sent[0] += n
        def answer(self):
            length = int(self.headers.get('Content-Length') or 0)
            while length > 0:
                got = self.rfile.read(min(length, 1 << 20))
                if not got:
                    break
                length -= len(got)
            path = self.path.split('?', 1)[0]
            if path in routes:
                body = json.dumps(routes[path]).encode()
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            if endless:
                self.send_header('Transfer-Encoding', 'chunked')
            else:
                self.send_header('Content-Length', str(HUGE))
            self.end_headers()
            self.close_connection = True
            try:
                if endless:
                    head = b'%x\r\n' % len(PIECE)
                    while True:
                        self.wfile.write(head + PIECE + b'\r\n')
                        self.count(len(PIECE))
                else:
                    left = HUGE
                    while left > 0:
                        piece = PIECE[:min(left, len(PIECE))]
                        self.wfile.write(piece)
                        self.count(len(piece))
                        left -= len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
        do_GET = do_POST = do_DELETE = do_PUT = answer

    server = Server(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, routes, sent

work = tempfile.mkdtemp()
env = dict(os.environ, HOME=os.path.join(work, 'home'), XDG_DATA_HOME=os.path.join(work, 'data'),
           TMPDIR=os.path.join(work, 'tmp'))
for folder in ('home', 'data', 'tmp'):
    os.makedirs(os.path.join(work, folder))
sample = os.path.join(work, 'sample.wav')
picture = os.path.join(work, 'picture.png')
subprocess.run([ffmpeg, '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3',
                sample], check=True)
subprocess.run([ffmpeg, '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=320x180:d=1',
                '-frames:v', '1', picture], check=True)

KEY_NAMES = ['GROQ_API_KEY', 'OPENAI_API_KEY', 'GEMINI_API_KEY', 'DEEPSEEK_API_KEY',
             'REPLICATE_API_TOKEN', 'RUNWARE_API_KEY', 'TOGETHER_API_KEY', 'PEXELS_API_KEY',
             'PIXABAY_API_KEY', 'ELEVENLABS_API_KEY', 'FISH_AUDIO_API_KEY', 'AI33_API_KEY',
             'GENAIPRO_API_KEY', 'TTSNINJA_API_KEY', 'DEEPGRAM_API_KEY']
SERVICES = ['update', 'openai', 'groq', 'gemini', 'deepseek', 'ai33', 'together', 'replicate',
            'runware', 'genaipro', 'fishaudio', 'elevenlabs', 'ttsninja', 'deepgram', 'pexels',
            'pixabay', 'openverse', 'wikimedia', 'wikimedia-gateway', 'nasa', 'nasa-assets',
            'nasa-site', 'archive']

def scene(provider, voice='v', model=''):
    return {'req': {'projectId': 'bench', 'sceneId': 's1', 'provider': provider, 'model': model,
                    'text': 'Hello there.', 'voice': voice}}

def image(provider, model):
    return {'req': {'projectId': 'bench', 'sceneId': 's1', 'provider': provider, 'model': model,
                    'sceneDescription': 'a cat', 'imageStyle': 'none', 'aspectRatio': '16:9'}}

def chat_commands(provider, model):
    tag = provider
    return [
        (f'llm_screen_text {tag}', 'llm_screen_text',
         {'req': {'provider': provider, 'model': model, 'mode': 'fix', 'items': ['Hello']}}),
        (f'llm_write_heading {tag}', 'llm_write_heading',
         {'req': {'provider': provider, 'model': model, 'style': 'plain', 'styleHint': '',
                  'text': {'label': 'Rome', 'maxWords': 3}, 'shotWords': 'we reached Rome', 'narration': 'We reached Rome.'}}),
        (f'llm_write_hook {tag}', 'llm_write_hook',
         {'req': {'provider': provider, 'model': model, 'narration': 'We reached Rome.'}}),
        (f'llm_revise_shots {tag}', 'llm_revise_shots',
         {'req': {'provider': provider, 'model': model,
                  'items': [{'footage': 'ai-image', 'words': 'Rome', 'narration': 'We reached Rome.',
                             'avoid': []}]}}),
        (f'llm_whiteboard_brief {tag}', 'llm_whiteboard_brief',
         {'req': {'provider': provider, 'model': model, 'script': 'We reached Rome.'}}),
        (f'llm_whiteboard_plan {tag}', 'llm_whiteboard_plan',
         {'req': {'provider': provider, 'model': model, 'boards': [{'narration': 'We reached Rome.'}]}}),
        (f'llm_story_bible {tag}', 'llm_story_bible',
         {'req': {'provider': provider, 'model': model, 'scenes': ['We reached Rome.']}}),
        (f'llm_direct_scenes {tag}', 'llm_direct_scenes',
         {'req': {'provider': provider, 'model': model, 'palette': ['ai-image'], 'pacing': 'calm',
                  'scenes': [{'narration': 'We reached Rome.', 'durationMs': 2000, 'maxShots': 1}]}}),
        (f'llm_generate_visuals {tag}', 'llm_generate_visuals',
         {'req': {'provider': provider, 'model': model, 'sourceMode': 'ai-image',
                  'narrations': ['We reached Rome.']}}),
    ]

def commands(origin):
    hostile = origin + '/hostile/file'
    rows = [
        ('update_check', 'update_check', {}, {}),
        ('ollama_list_models', 'ollama_list_models', {}, {}),
        ('reelbinder_image_check', 'reelbinder_image_check', {}, {}),
        ('vision_find_things', 'vision_find_things',
         {'req': {'items': [{'id': 'a', 'path': picture}], 'prefer': 'openai'}}, {}),
        ('llm_key_plan groq', 'llm_key_plan', {'provider': 'groq', 'model': 'm', 'probeNow': True}, {}),
        ('whisper_transcribe groq', 'whisper_transcribe',
         {'req': {'provider': 'groq', 'audioPath': sample}}, {}),
        ('whisper_transcribe deepgram', 'whisper_transcribe',
         {'req': {'provider': 'deepgram', 'audioPath': sample}}, {}),
    ]
    for provider in ('groq', 'openai', 'gemini', 'deepseek', 'ollama'):
        for label, name, args in chat_commands(provider, 'm'):
            rows.append((label, name, args, {}))
    for provider in ('zuno', 'zunoclone', 'fishaudio', 'elevenlabs', 'deepgram'):
        voice = 'aura-asteria-en' if provider == 'deepgram' else 'v'
        rows.append((f'tts_synthesize {provider}', 'tts_synthesize', scene(provider, voice), {}))
    rows += [
        ('tts_synthesize ttsninja', 'tts_synthesize', scene('ttsninja'),
         {'/api/v1/tts/generate': {'success': True, 'data': {'audio_url': hostile}}}),
        ('tts_synthesize ai33', 'tts_synthesize', scene('ai33'),
         {'/v3/text-to-speech': {'success': True, 'task_id': 't1'},
          '/v1/task/t1': {'status': 'done', 'metadata': {'audio_url': hostile}}}),
        ('tts_synthesize ai33clone', 'tts_synthesize', scene('ai33clone'),
         {'/v3/text-to-speech': {'success': True, 'task_id': 't1'},
          '/v1/task/t1': {'status': 'done', 'metadata': {'audio_url': hostile}}}),
        ('tts_synthesize genaipro', 'tts_synthesize', scene('genaipro', 'v', 'labs:m'),
         {'/api/v1/labs/task': {'task_id': 't1'},
          '/api/v1/labs/task/t1': {'status': 'completed', 'audio_url': hostile}}),
        ('tts_synthesize ai33 (submit)', 'tts_synthesize', scene('ai33'), {}),
        ('tts_synthesize genaipro (submit)', 'tts_synthesize', scene('genaipro', 'v', 'labs:m'), {}),
        ('tts_synthesize ttsninja (submit)', 'tts_synthesize', scene('ttsninja'), {}),
        ('ai33_clone_create', 'ai33_clone_create', {'name': 'me', 'audioPath': sample}, {}),
        ('ai33_clone_delete', 'ai33_clone_delete', {'voiceId': 'clone_x'}, {}),
        ('zuno_clone_status', 'zuno_clone_status', {}, {}),
        ('zuno_clone_load', 'zuno_clone_load', {}, {}),
        ('zuno_clone_download', 'zuno_clone_download', {'model': 'english'}, {}),
        ('zuno_clone_download_presets', 'zuno_clone_download_presets', {}, {}),
        ('zuno_clone_save', 'zuno_clone_save', {'name': 'me', 'audioPath': sample}, {}),
        ('zuno_clone_delete', 'zuno_clone_delete', {'voiceId': 'preset: me'}, {}),
    ]
    for provider in ('elevenlabs', 'genaipro', 'ai33', 'ai33clone', 'zuno', 'zunoclone'):
        rows.append((f'tts_provider_voices {provider}', 'tts_provider_voices',
                     {'provider': provider, 'refresh': True}, {}))
    rows += [
        ('image_list_models ai33', 'image_list_models', {'provider': 'ai33'}, {}),
        ('image_generate ai33 (submit)', 'image_generate', image('ai33', 'm'), {}),
        ('image_generate ai33', 'image_generate', image('ai33', 'm'),
         {'/v1i/models': {'models': []},
          '/v1i/task/generate-image': {'success': True, 'task_id': 't2'},
          '/v1/task/t2': {'status': 'done', 'metadata': {'result_images': [{'imageUrl': hostile}]}}}),
        ('image_generate replicate (create)', 'image_generate', image('replicate', 'o/n'), {}),
        ('image_generate replicate', 'image_generate', image('replicate', 'o/n'),
         {'/v1/models/o/n/predictions': {'status': 'succeeded', 'output': hostile}}),
        ('image_generate runware (task)', 'image_generate', image('runware', 'runware:100@1'), {}),
        ('image_generate runware', 'image_generate', image('runware', 'runware:100@1'),
         {'/v1': {'data': [{'imageURL': hostile}]}}),
        ('image_generate together (job)', 'image_generate', image('together', 'm'), {}),
        ('image_generate together', 'image_generate', image('together', 'm'),
         {'/v1/images/generations': {'data': [{'url': hostile}]}}),
        ('image_generate reelbinder (job)', 'image_generate', image('reelbinder', 'standard'), {}),
        ('image_generate reelbinder', 'image_generate', image('reelbinder', 'standard'),
         {'/v1/jobs': {'id': 'j1'},
          '/v1/jobs/j1': {'status': 'succeeded', 'result': {'data': [{'url': hostile}]}}}),
        ('image_generate modal', 'image_generate', image('modal', 'flux-4'), {}),
        ('stock_search', 'stock_search',
         {'req': {'kind': 'image', 'query': 'cat', 'aspectRatio': '16:9'}}, {}),
        ('stock_pick', 'stock_pick',
         {'req': {'projectId': 'bench', 'sceneId': 's1', 'source': 'pexels', 'kind': 'image',
                  'fullUrl': hostile + '.jpg', 'attribution': 'x'}}, {}),
    ]
    return rows

servers = {'1.5 GiB': make_server(False), 'endless': make_server(True)}
print(f"{'command':<36} {'answer':<8} {'seconds':>7} {'peak MB':>8} {'sent MB':>8}  result")
worst = 0.0
for kind, (server, routes, sent) in servers.items():
    origin = f'http://127.0.0.1:{server.server_address[1]}'
    keys = {name: 'bench-key-0123456789' for name in KEY_NAMES}
    for name in ('OLLAMA_URL', 'ZUNO_TTS_URL', 'REELBINDER_IMAGE_URL', 'MODAL_ENDPOINT_URL'):
        keys[name] = origin
    keys_file = os.path.join(work, 'keys.json')
    with open(keys_file, 'w') as f:
        json.dump(keys, f)
    bases = []
    for service in SERVICES:
        bases += ['--service-base', f'{service}={origin}']
    for label, name, args, scripted in commands(origin):
        if only and only not in label:
            continue
        routes.clear()
        routes.update(scripted)
        sent[0] = 0
        timing = os.path.join(work, 'time')
        run = subprocess.run(
            ['/usr/bin/time', '-f', '%e %M', '-o', timing, 'timeout', '120', invoke, '--keys',
             keys_file, '--no-wait', *bases, name, json.dumps(args)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
            preexec_fn=limit_address_space)
        with open(timing) as f:
            seconds, kib = f.read().split()[-2:]
        peak = int(kib) / 1024
        worst = max(worst, peak)
        answer = run.stdout.decode(errors='replace').strip() or f'(exit {run.returncode})'
        print(f'{label:<36} {kind:<8} {seconds:>7} {peak:>8.1f} {sent[0] / (1 << 20):>8.0f}  {answer[:110]}',
              flush=True)
print(f'highest peak: {worst:.1f} MB')
for server, _, _ in servers.values():
    server.shutdown()
shutil.rmtree(work, ignore_errors=True)
PY
