// A signed-in session for page tests: a demo server of the test's own
// (ephemeral port, data below dir), the program on the browser road against
// it, Debian's Chromium with one browser context whose tours stay seen, and a
// user signed in through the page's own bridge.
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram } from './harness.mjs';
import { startDemoServer } from './demo_runtime.mjs';

export async function startSignedIn(dir, phone, viewport = { width: 1440, height: 1000 }) {
  const server = await startDemoServer(dir);
  const { chromium } = await loadPlaywright();
  const program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: server.base } });
  const browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport });
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url);
  await first.waitForFunction(() => document.body.dataset.bridge === 'ready', null, { timeout: limit(60000) });
  await first.evaluate(async (number) => {
    const app = getGoApp();
    const sms = await app.SendLoginSMS(number);
    await app.Login(number, sms.dev_code);
  }, phone);
  await first.close();
  return {
    server, program, browser, context,
    // Ends all; resolves with the program's exit.
    async stop() {
      await browser.close();
      const exit = await program.stop();
      await server.stop();
      return exit;
    },
  };
}
