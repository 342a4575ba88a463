'use strict';
// Sessions alive when their environment ends: every case runs in a child
// process with a watchdog, and must end the way it asks, with no abort, no
// signal and no fatal message, and give back every descriptor and thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const scenarios = require('./fixtures/teardown_scenarios');
const { isLinux, isWine, icmpSkip, emulation, runChild, fixture, handleSlack } = require('./support/helpers');

const child = fixture('teardown_child.js');
const WATCHDOG_MS = 300000;
// The flooding cases race the watcher's posts against the environment's end;
// they run many times, with the terminate landing at varied moments.
// Under Wine a case takes seconds rather than milliseconds: fewer there.
const FLOOD_REPEAT = isWine ? handleSlack + 2 : 50;
// Under Wine the child allows helpers' handleSlack; every worker case then
// runs often enough that a leak of one handle per run still shows.
const WINE_REPEAT = handleSlack + 2;

// A started bridge keeps its worker alive after the script returns; the
// harness then sees it still serving and terminates it (exit code 1).
const endings = {
  'worker-terminate': { exitCode: 0, workerExitCode: 1 },
  'worker-exit': { exitCode: 0, workerExitCode: 3 },
  'worker-return': { exitCode: 0, workerExitCode: 0, keptAliveExitCode: 1 },
  'main-exit': { exitCode: 5 },
  'main-throw': { exitCode: 1, stderr: /teardown case: uncaught on purpose/ },
};

const FATAL =
  /FATAL ERROR|Assertion|Aborted|Segmentation fault|napi_fatal|AddressSanitizer|LeakSanitizer|runtime error|core dumped/;

function runCase(scenario, ending, repeat) {
  return runChild(child, [scenario, ending, String(repeat)], WATCHDOG_MS, `${scenario} × ${ending}`);
}

const cases = Object.keys(scenarios)
  .filter((name) => name !== 'nothing')
  .flatMap((scenario) => Object.keys(endings).map((ending) => ({ scenario, ending })));

for (const { scenario, ending } of cases) {
  const { linuxOnly, needsIcmp, readsTcpTable, keepsAlive } = scenarios[scenario];
  const worker = ending.startsWith('worker');
  const repeat = worker && scenario.includes('flood') ? FLOOD_REPEAT : worker && isWine ? WINE_REPEAT : 1;
  const name = `${scenario} × ${ending}${repeat > 1 ? ` (${repeat} times)` : ''}`;
  const skip =
    (linuxOnly && !isLinux ? linuxOnly : false) ||
    (needsIcmp ? icmpSkip : false) ||
    (readsTcpTable ? emulation.sockDiag : false);
  test(name, { skip }, async () => {
    const expected = endings[ending];
    const result = await runCase(scenario, ending, repeat);
    assert.strictEqual(result.signal, null, result.stderr);
    assert.doesNotMatch(result.stderr, FATAL);
    assert.strictEqual(result.code, expected.exitCode, result.stderr);
    if (expected.stderr) assert.match(result.stderr, expected.stderr);
    if (expected.workerExitCode !== undefined) {
      const code =
        keepsAlive && expected.keptAliveExitCode !== undefined ? expected.keptAliveExitCode : expected.workerExitCode;
      const report = JSON.parse(result.stdout.trim());
      assert.deepStrictEqual(report, { workerExitCodes: [code], ownOpen: true, signalled: true });
    }
  });
}
