// The storage card of 我的: its folder opened, or moved elsewhere.
import { setText } from './state.js';
import { getGoApp, isCancelledChoice, readErrorMessage } from './calls.js';
import { showToast } from './toasts.js';
import { isBusy, whileBusy } from '../shared/focus.js';
import { formWork } from '../shared/edits.js';

async function openStorageFolder() {
  const path = (document.getElementById('storage-path-text').textContent || '').trim() || './user_data';
  const app = getGoApp();
  if (!app || !('OpenFolder' in app)) {
    showToast('桌面桥尚未就绪');
    return;
  }
  try {
    if ((await whileBusy(document.getElementById('open-storage-folder-button'), async () => { await app.OpenFolder(path); return true; })) === undefined) return;
    showToast('已在文件管理器中打开目录');
  } catch (err) {
    showToast('打开目录失败：' + readErrorMessage(err));
  }
}

// The folder typed for the last storage move that failed.
let storageFolderTyped = '';

async function changeStorageLocation() {
  const app = getGoApp();
  if (!app || !('ChooseAndMigrateStorageLocation' in app)) {
    showToast('桌面桥尚未就绪');
    return;
  }
  const button = document.getElementById('change-storage-button');
  if (button.disabled || isBusy(button)) return;
  await whileBusy(button, async (busy) => {
    // While the browser road asks for the folder, the button says what it will
    // do; a folder typed for a move that failed is there again to be mended.
    let typed = '';
    // The open dialog's field: the move's refusal can come before the dialog
    // has closed on the program's word, and the folder is read from it then.
    let field = null;
    // What the user types in the folder dialog is their work: a reload asks first.
    let typing = () => {};
    const onChoice = (ev) => {
      const d = ev.detail || {};
      if (d.open && d.field) field = d.field;
      if (d.open && d.field && storageFolderTyped && !d.field.value) d.field.value = storageFolderTyped;
      if (d.open && d.field) typing = formWork([d.field]);
      if (!d.open) typing();
      if (!d.open) typed = d.typed || '';
      busy.caption(d.open || !d.chosen ? '更改位置' : '正在迁移…');
    };
    window.addEventListener('tavio-choice', onChoice);
    try {
      const path = await app.ChooseAndMigrateStorageLocation();
      storageFolderTyped = '';
      setText('storage-path-text', path);
      showToast('存储数据已安全复制；旧目录保留用于人工确认');
    } catch (err) {
      if (!isCancelledChoice(err)) {
        const folder = typed || (field ? field.value.trim() : '');
        if (folder) storageFolderTyped = folder;
        showToast(readErrorMessage(err));
      }
    } finally {
      typing();
      window.removeEventListener('tavio-choice', onChoice);
    }
  }, { caption: '正在迁移…', after: '更改位置' });
}

function bindStorage() {
  document.getElementById('open-storage-folder-button').addEventListener('click', openStorageFolder);
  document.getElementById('change-storage-button').addEventListener('click', changeStorageLocation);
}

export { openStorageFolder, changeStorageLocation, bindStorage };
