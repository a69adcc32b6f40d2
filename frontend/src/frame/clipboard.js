// The clipboard: the program's on the desktop, the browser's own on the
// browser road.
import { getGoApp } from './calls.js';

const CLIPBOARD_REFUSED = '浏览器没有允许写入剪贴板，请选中文字后手动复制';

// True on the browser road: the page is served over loopback HTTP to a
// browser, where the program's clipboard is no one's.
function inBrowserRoad() {
  return location.protocol === 'http:' || location.protocol === 'https:';
}

// Puts text on the clipboard through the web view's own; a refusal is a
// Chinese sentence.
async function copyInPage(text) {
  const clip = navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') throw new Error(CLIPBOARD_REFUSED);
  try {
    await clip.writeText(text === null || text === undefined ? '' : String(text));
  } catch (e) {
    throw new Error(CLIPBOARD_REFUSED);
  }
}

// Puts text on the user's clipboard: the program's on the desktop, the
// browser's own on the browser road.
async function copyToClipboard(text) {
  const app = getGoApp();
  if (inBrowserRoad() || !app || !('CopyDramaText' in app)) return copyInPage(text);
  await app.CopyDramaText(text === null || text === undefined ? '' : String(text));
}

// The prompt sent to Doubao also goes to the clipboard, so the user can paste
// it whatever follows; the program does that on the desktop, the page itself
// on the browser road (quietly, as the program does).
async function keepPromptOnClipboard(text) {
  if (!inBrowserRoad()) return;
  try {
    await copyInPage(text);
  } catch (e) {
    // the prompt stays in its panel to copy by hand
  }
}

export { copyInPage, copyToClipboard, keepPromptOnClipboard };
