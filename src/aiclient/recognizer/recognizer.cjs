// The speech recogniser over the sherpa-onnx runtime installed beside it:
// voice activity detection with the Silero model over a 16 kHz mono WAV file,
// then each detected segment recognised with the SenseVoice model. It prints
// one line per segment, in time order: "<start> -- <end>: <text>", the
// seconds with three decimals, the text as the runtime gives it with the
// language, emotion and event tags in front. A failure is a sentence for the
// user on the first line, naming the cause as the user can act on it, then
// lines of detail for the program's log (the file, the runtime's own words),
// and a non-zero exit. Its launcher (sherpa-onnx-vad-with-offline-asr) gives
// it four descriptors: the results, the lines of failure, the file that holds
// what the runtime wrote to the standard error and output, and the file where
// it marks that it runs and leaves its exit status as it ends (so that the
// launcher tells its own ending from a signal or an exit of the runtime's
// native code). It runs on Node.js 18 and later.
'use strict';

const fs = require('fs');
const path = require('path');

const SAMPLE_RATE = 16000;
// The runtime's Silero window, in samples.
const VAD_WINDOW = 512;

// The sentences of a failure, one per cause the user can act on.
const SAY = {
  usage: '语音识别程序收到的参数无效，请重新安装TavioAI',
  model: '语音模型文件无法读取，请重新下载语音模型',
  vad: '语音切段模型无法读取，请重新安装TavioAI',
  audio: '无法读取视频的音轨，请检查视频文件是否完好',
  runtime: '语音运行库无法启动，请重新安装TavioAI',
  failed: '语音识别意外中断，请重试',
};

// A failure: the user's sentence, the exit status, and the detail for the
// program's log. A runtime failure's detail is completed with what the
// runtime said (`fromRuntime`).
class Refusal extends Error {
  constructor(sentence, code, detail, fromRuntime = '') {
    super(sentence);
    this.code = code;
    this.detail = detail;
    this.fromRuntime = fromRuntime;
  }
}
const usage = (detail) => new Refusal(SAY.usage, 2, `${detail}; ${USAGE}`);

// The eleven options, each given once as "--name=value", and the WAV file.
const decimal = /^[0-9]+(\.[0-9]+)?$/;
const OPTIONS = {
  'tokens': /./,
  'sense-voice-model': /./,
  'sense-voice-language': /^[a-z]+$/,
  'sense-voice-use-itn': /^[01]$/,
  'silero-vad-model': /./,
  'silero-vad-min-silence-duration': decimal,
  'silero-vad-min-speech-duration': decimal,
  'silero-vad-max-speech-duration': decimal,
  'num-threads': /^[1-9][0-9]*$/,
  'provider': /^[a-z]+$/,
  'debug': /^[01]$/,
};

const USAGE = 'usage: sherpa-onnx-vad-with-offline-asr ' +
  Object.keys(OPTIONS).map((k) => `--${k}=…`).join(' ') + ' <16 kHz mono WAV file>';

function parseArguments(argv) {
  const options = {};
  let wav;
  for (const arg of argv) {
    const m = /^--([a-z-]+)=(.*)$/s.exec(arg);
    if (m) {
      const [, name, value] = m;
      if (!(name in OPTIONS)) throw usage(`unknown option --${name}`);
      if (name in options) throw usage(`option --${name} given twice`);
      if (!OPTIONS[name].test(value)) throw usage(`option --${name} has an invalid value "${value}"`);
      options[name] = value;
    } else if (arg.startsWith('-') || wav !== undefined || arg === '') {
      throw usage(`unexpected argument "${arg}"`);
    } else {
      wav = arg;
    }
  }
  for (const name of Object.keys(OPTIONS)) {
    if (!(name in options)) throw usage(`option --${name} is missing`);
  }
  if (wav === undefined) throw usage('no WAV file given');
  return { options, wav };
}

function reason(err) {
  switch (err.code) {
    case 'ENOENT': return 'no such file';
    case 'EACCES': case 'EPERM': return 'permission denied';
    case 'EISDIR': return 'it is a folder';
    default: return err.code || err.message;
  }
}

// The file's bytes (or, when only its being readable counts, nothing), or a
// refusal with the cause's sentence, naming in its detail what the file is
// and why it cannot be read.
function readFileNamed(cause, what, file, whole = true) {
  try {
    if (fs.statSync(file).isDirectory()) throw Object.assign(new Error('folder'), { code: 'EISDIR' });
    if (whole) return fs.readFileSync(file);
    fs.closeSync(fs.openSync(file, 'r'));
    return null;
  } catch (err) {
    throw new Refusal(SAY[cause], 1, `cannot read the ${what} "${file}": ${reason(err)}`);
  }
}

// The samples of a 16 kHz mono 16-bit PCM WAV file, scaled to [-1, 1).
function wavSamples(file, bytes) {
  const refuse = (why) => new Refusal(SAY.audio, 1, `"${file}" is not a 16 kHz mono 16-bit PCM WAV file: ${why}`);
  if (bytes.length < 12 || bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    throw refuse('no RIFF/WAVE header');
  }
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      if (size < 16 || body + 16 > bytes.length) throw refuse('a short format chunk');
      format = {
        tag: bytes.readUInt16LE(body), channels: bytes.readUInt16LE(body + 2),
        rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14),
      };
      if (format.tag !== 1) throw refuse(`format ${format.tag} instead of PCM`);
      if (format.channels !== 1) throw refuse(`${format.channels} channels`);
      if (format.rate !== SAMPLE_RATE) throw refuse(`${format.rate} Hz`);
      if (format.bits !== 16) throw refuse(`${format.bits} bits per sample`);
    } else if (id === 'data') {
      if (!format) throw refuse('the data come before the format');
      // A streamed file may give a length longer than what it holds.
      const end = Math.min(bytes.length, body + size);
      const count = Math.floor((end - body) / 2);
      const pcm = new Int16Array(count);
      Buffer.from(pcm.buffer).set(bytes.subarray(body, body + 2 * count));
      const samples = new Float32Array(count);
      for (let i = 0; i < count; i += 1) samples[i] = pcm[i] / 32768;
      return samples;
    }
    at = body + size + (size & 1);
  }
  throw refuse(format ? 'no data chunk' : 'no format chunk');
}

function firstLine(err) {
  const text = String(err && err.message ? err.message : err).trim();
  return text.split(/\r?\n/).find((l) => l.trim() !== '') || 'unknown error';
}

// Only the two parts of the runtime's interface this program uses: its
// package entry would load every other part too, on every chunk.
function loadRuntime() {
  const part = (name) => require(path.join(__dirname, 'node_modules', 'sherpa-onnx-node', name));
  try {
    return { OfflineRecognizer: part('non-streaming-asr.js').OfflineRecognizer, Vad: part('vad.js').Vad };
  } catch (err) {
    throw new Refusal(SAY.runtime, 1, 'cannot load the speech runtime', firstLine(err));
  }
}

function recognise(argv, fds) {
  const { options, wav } = parseArguments(argv);
  const files = {
    tokens: options['tokens'], model: options['sense-voice-model'], vad: options['silero-vad-model'],
  };
  readFileNamed('model', 'token list', files.tokens, false);
  readFileNamed('model', 'recognition model', files.model, false);
  readFileNamed('vad', 'voice activity model', files.vad, false);
  const samples = wavSamples(wav, readFileNamed('audio', 'sound file', wav));

  const sherpa = loadRuntime();
  const threads = Number(options['num-threads']);
  const provider = options['provider'];
  const debug = Number(options['debug']);
  let recognizer;
  try {
    recognizer = new sherpa.OfflineRecognizer({
      featConfig: { sampleRate: SAMPLE_RATE, featureDim: 80 },
      modelConfig: {
        senseVoice: {
          model: files.model, language: options['sense-voice-language'],
          useInverseTextNormalization: Number(options['sense-voice-use-itn']),
        },
        tokens: files.tokens, numThreads: threads, provider, debug,
      },
    });
  } catch (err) {
    throw new Refusal(SAY.model, 1, `the speech runtime refused the recognition model "${files.model}"`, firstLine(err));
  }
  // The detector's buffer holds the speech not yet taken: at most one segment
  // of the longest speech duration (it grows if it must).
  let vad;
  try {
    vad = new sherpa.Vad({
      sileroVad: {
        model: files.vad, threshold: 0.5, windowSize: VAD_WINDOW,
        minSilenceDuration: Number(options['silero-vad-min-silence-duration']),
        minSpeechDuration: Number(options['silero-vad-min-speech-duration']),
        maxSpeechDuration: Number(options['silero-vad-max-speech-duration']),
      },
      sampleRate: SAMPLE_RATE, numThreads: 1, provider, debug,
    }, Math.max(30, Number(options['silero-vad-max-speech-duration']) + 10));
  } catch (err) {
    throw new Refusal(SAY.vad, 1, `the speech runtime refused the voice activity model "${files.vad}"`, firstLine(err));
  }
  // A detector the runtime could not make is told only among its messages:
  // without it the run would find no speech and end as a success.
  const unmade = runtimeSaid(fds).find((l) => /^Failed to create VoiceActivityDetector: /.test(l));
  if (unmade) {
    throw new Refusal(SAY.vad, 1, `the speech runtime refused the voice activity model "${files.vad}": ${
      unmade.replace(/^Failed to create VoiceActivityDetector: /, '')}`);
  }

  const lines = [];
  const take = () => {
    while (!vad.isEmpty()) {
      const segment = vad.front(false);
      vad.pop();
      const stream = recognizer.createStream();
      stream.acceptWaveform({ samples: segment.samples, sampleRate: SAMPLE_RATE });
      recognizer.decode(stream);
      const r = recognizer.getResult(stream);
      const start = segment.start / SAMPLE_RATE;
      const end = start + segment.samples.length / SAMPLE_RATE;
      const text = `${r.lang || ''}${r.emotion || ''}${r.event || ''}${r.text || ''}`.replace(/[\r\n]+/g, ' ');
      lines.push(`${start.toFixed(3)} -- ${end.toFixed(3)}: ${text}\n`);
    }
  };
  for (let at = 0; at < samples.length; at += VAD_WINDOW) {
    vad.acceptWaveform(samples.subarray(at, Math.min(at + VAD_WINDOW, samples.length)));
    take();
  }
  vad.flush();
  take();
  return lines.join('');
}

// The runtime's own messages so far, without the source locations it puts in front.
function runtimeSaid(fds) {
  try {
    const size = fs.fstatSync(fds.said).size;
    const bytes = Buffer.alloc(size);
    const n = size ? fs.readSync(fds.said, bytes, 0, size, 0) : 0;
    return bytes.toString('utf8', 0, n).split(/\r?\n/)
      .map((l) => l.trim().replace(/^\S+\.(cc|cpp|h):[A-Za-z0-9_]*:[0-9]+ /, '')).filter((l) => l !== '');
  } catch {
    return [];
  }
}

function writeAll(fd, text) {
  const bytes = Buffer.from(text, 'utf8');
  for (let at = 0; at < bytes.length;) at += fs.writeSync(fd, bytes, at, bytes.length - at);
}

// The descriptors the launcher opened; the program does not run without them
// (unopened, their numbers may be ones Node.js uses for itself).
const given = /^3,4,5,6$/.test(process.env.TAVIO_RECOGNIZER_FDS || '');
if (!given) {
  process.stderr.write('run sherpa-onnx-vad-with-offline-asr, which starts this program\n');
  process.exitCode = 2;
} else {
  const fds = { results: 3, failure: 4, said: 5, ended: 6 };
  // "+" tells the launcher that the program runs. Whatever ends it from here
  // on, short of a signal or the runtime's native code ending the process,
  // leaves its exit status after it.
  try {
    writeAll(fds.ended, '+');
  } catch {
    // the launcher then takes the program for one that never ran
  }
  process.on('exit', (code) => {
    try {
      writeAll(fds.ended, String(code));
    } catch {
      // the launcher then takes the status as it finds it
    }
  });
  try {
    writeAll(fds.results, recognise(process.argv.slice(2), fds));
    const said = runtimeSaid(fds);
    if (said.length) writeAll(fds.failure, `${said.join('\n')}\n`);
  } catch (err) {
    const refusal = err instanceof Refusal;
    const lines = refusal ? [err.message, err.detail] : [SAY.failed, `speech recognition failed: ${firstLine(err)}`];
    if (refusal && err.fromRuntime !== '') {
      // the runtime's messages tell the cause better than its exception
      const said = runtimeSaid(fds);
      lines.push(...(said.length ? said : [err.fromRuntime]));
    }
    writeAll(fds.failure, `${lines.join('\n')}\n`);
    process.exitCode = refusal ? err.code : 1;
  }
}
