// A video-clone project ready to compose, built through the program's own
// methods as the page calls them: a source of `n` scenes made with ffmpeg,
// its timeline of one shot per scene, the keyframes taken, the analysis and
// the rewrite of the demo server (the program must be signed in), every shot
// keeping its source picture so that 合成成片 asks nothing first. The source
// has no sound: its transcript is stored as "no lines" beside the program
// (python3's sqlite3), as a recognition that found none leaves it, so no
// speech model is needed.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const sqlite = (program, lines, args) => execFileSync('/usr/bin/python3', ['-c', ['import json, sqlite3, sys', 'con = sqlite3.connect(sys.argv[1], timeout=30)', ...lines, 'con.commit()'].join('\n'),
  path.join(program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db'), ...args]).toString('utf8');

// call(method, ...args) answers the method's result.
export async function composableClone(call, program, media, n, title = `${n} 个镜头的复刻`) {
  const file = path.join(media, `复刻原片-${n}.mp4`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=s=320x180:r=25:d=${n}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  const project = await call('CreateProject', { category: 'video-clone', title, duration: '15 秒', status: '获取视频' });
  const [source] = await call('ImportProjectAssets', { project_id: project.id, role: 'source-video', paths: [file] });
  await call('UpdateWorkflowSettings', project.id, JSON.stringify({ source_asset_id: source.id }));
  const ws = await call('GetProjectWorkspace', project.id);
  const edits = Array.from({ length: n }, (_, i) => ({ id: '', start_ms: i * 1000, end_ms: (i + 1) * 1000, prompt: '' }));
  await call('SaveCloneTimeline', project.id, ws.clone_revision || '', source.id, edits);
  await call('ExtractCloneFrames', project.id);
  sqlite(program, [
    'row = con.execute("SELECT document_json FROM clone_documents WHERE project_id = ?", (sys.argv[2],)).fetchone()',
    'doc = json.loads(row[0])',
    'doc.update(transcript_asset=sys.argv[3], transcript_state="no_audio", transcript=[])',
    'con.execute("UPDATE clone_documents SET document_json = ? WHERE project_id = ?", (json.dumps(doc, ensure_ascii=False), sys.argv[2]))',
  ], [project.id, source.id]);
  await call('AnalyzeClone', project.id);
  const doc = await call('RewriteClone', project.id, '');
  const rewrite = { ...doc.rewrite, shots: doc.rewrite.shots.map((s) => ({ ...s, keep: true })) };
  await call('SaveCloneRewrite', project.id, rewrite);
  return { project, source };
}
