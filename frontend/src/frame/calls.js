// The call road to the application: the bridge, whether it has a method, the
// error of a call in the user's words, and a call of the frame's own that
// answers nothing when it fails.

function getGoApp() {
  return (window.__tavio && window.__tavio.app) || null;
}

// True when the bridge has the bound method (methods of later features may be absent).
function hasMethod(name) {
  const app = getGoApp();
  return !!app && name in app;
}

const errorCodeTexts = [
  ['SMS_RATE_LIMITED', '验证码发送过于频繁，请 60 秒后重试'],
  ['LOGIN_CONNECTION_TIMEOUT', '连接登录服务超时，请重试'],
  ['LOGIN_CONNECTION_FAILED', '暂时无法连接登录服务，请重试'],
  ['LOGIN_CERTIFICATE_INVALID', '无法验证登录服务的安全证书'],
  ['SERVER_UNAVAILABLE', '无法连接服务端，请确认服务已启动并检查网络'],
];

function readErrorMessage(error) {
  let text = '';
  if (error && typeof error === 'object' && typeof error.message === 'string') text = error.message;
  else if (error !== null && error !== undefined) text = String(error);
  if (!text) text = '操作失败';
  for (const [code, shown] of errorCodeTexts) if (text.includes(code)) return shown;
  // Another service's code ("TASK_FAILED: …") is left out: the user reads its message.
  return text.replace(/^Error:\s*/, '').replace(/(^|：|: )[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9]: (?=\S)/g, '$1');
}

// A dialog the user cancelled answers "未选择…": no notice for that.
function isCancelledChoice(error) {
  return readErrorMessage(error).includes('未选择');
}

// Marks that the bridge has answered a call (the shell's window tests wait for it).
function markBridgeReady() {
  document.body.dataset.bridge = 'ready';
}

async function frameCall(name, ...args) {
  if (!hasMethod(name)) return undefined;
  try {
    return await getGoApp()[name](...args);
  } catch (err) {
    console.warn(name, readErrorMessage(err));
    return undefined;
  }
}

export { getGoApp, hasMethod, readErrorMessage, isCancelledChoice, markBridgeReady, frameCall };
