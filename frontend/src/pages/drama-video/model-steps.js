// The editor's model steps: the models the service offers read, the
// synopsis and script written (写梗概), and the storyboard, a segment's
// rewrite and the risk check (分镜脚本), each asked for as one operation.
import { readErrorMessage } from '../../frame/main.js';
import { CloudUI } from '../../frame/cloud-config.js';
import { capabilityMessage } from '../../shared/series.js';
import { formatDuration } from '../../shared/state.js';
import { pageRoot } from './draft.js';

export function modelCalls(ed) {
  const { context, ds } = ed;

  async function checkModels(mine) {
    try {
      mine.models = (await ed.api().GetDramaModelStatus()) || {};
    } catch (e) {
      mine.models = { check_failed: true, notice: '无法读取服务端能力，请检查服务连接' };
    }
  }

  function requireText() {
    if (!ed.st.models.text) throw new Error(capabilityMessage(ed.st.models, 'text', '服务端暂未开放文字能力'));
  }

  async function outline() {
    const mine = ed.st;
    if (!mine.models.text && mine.models.check_failed) {
      const before = mine.label;
      ed.setLabel('正在检查服务端能力');
      await checkModels(mine);
      // The footer says how the check ended: what stops the step, else what it said before.
      if (mine === ed.st) ed.setLabel(mine.models.text ? before || '' : capabilityMessage(mine.models, 'text', '服务端暂未开放文字能力'));
    }
    requireText();
    if (!(await context.confirm('生成梗概与剧本', '将保存当前草稿，按目标时长 ' + formatDuration(ds.draft.duration_seconds) + ' 生成新的梗概与完整剧本。生成成功后替换原稿。', { destructive: true }))) return;
    const ok = await ed.mutate(async () => {
      const doc = await ed.api().GenerateDramaVideo(mine.id, ds.draft.revision, 'outline', '', '');
      if (!doc || !String(doc.synopsis || '').trim() || !String(doc.script || '').trim()) throw new Error('模型没有返回完整的梗概与剧本');
      return doc;
    }, '梗概与剧本已更新并保存', '正在生成梗概与剧本', false, (err) => {
      const text = readErrorMessage(err);
      mine.outlineStatus = '生成失败：' + (String(err && err.message).includes('AUTH_REQUIRED') ? '请先登录TavioAI账号，再重新生成' : text);
      ed.setLabel('梗概与剧本未更新，原稿已保留');
    });
    if (ok) {
      mine.outlineStatus = '';
      const script = pageRoot().querySelector('[data-field="script"]');
      if (script) script.scrollIntoView({ block: 'center' });
    }
  }

  async function modelStep(kind, segment) {
    const mine = ed.st;
    requireText();
    let request = '';
    if (kind === 'rewrite') {
      const f = context.field('本段修改要求', CloudUI ? CloudUI.projectValue('drama-video', 'instruction', '') : '', undefined, 'textarea');
      const answer = await context.dialog('修改本段分镜', f.wrap, [
        { text: '取消', value: null, kind: 'secondary' },
        { text: '生成并替换本段', kind: 'primary', value: true, run: () => { if (!f.input.value.trim()) { context.toast('请填写修改要求'); return false; } return true; } },
      ]);
      if (answer !== true) return;
      request = f.input.value.trim();
    } else if (kind === 'storyboard') {
      if (!(await context.confirm('生成内容', '将保存当前草稿，再用模型结果替换对应的梗概和剧本，或分镜内容。已导入视频仍保留，需要自行确认是否重新生成。', { destructive: true }))) return;
    }
    const pending = { storyboard: '正在生成分镜', rewrite: '正在修改本段分镜', risk: '正在检查分镜风险' }[kind];
    await ed.mutate(() => ed.api().GenerateDramaVideo(mine.id, ds.draft.revision, kind, segment ? segment.id : '', request), '模型结果已保存', pending);
  }

  return { checkModels, requireText, outline, modelStep };
}
