// How long each library's close takes while its request hangs at an endpoint that accepts and never answers,
// or answers one byte every 1.5 s: the figures of shutdown-benchmark.md. Not a test (the tests hold close to a
// generous limit); run it on a quiet machine:
//
//   shutdown-benchmark.sh [RUNS]
import { ownEndpoint, startDriver } from './kit.mjs';

const drivers = JSON.parse(process.env.PELTO_SDK_DRIVERS);
const runs = Number(process.argv[2] ?? 10);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

for (const [language, command] of Object.entries(drivers)) {
    for (const [mode, behaviour] of [['never answers', { silent: true }], ['a byte every 1.5 s', { trickle: true }]]) {
        const times = [];
        for (let i = 0; i < runs; ++i) {
            const endpoint = await ownEndpoint('repo_pc_v1', behaviour);
            const driver = await startDriver(command[0], command.slice(1));
            await driver.ask('open', 'repo_pc_v1', endpoint.port, 20);
            while (endpoint.requests.length === 0) {
                await pause(10);
            }
            // Well inside the exchange, as a game that quits while the program hangs.
            await pause(300);
            times.push(await driver.close());
            await endpoint.close();
        }
        times.sort((a, b) => a - b);
        const median = times[Math.floor(times.length / 2)];
        console.log(`${language.padEnd(7)} ${mode.padEnd(19)} min ${times[0]} ms, median ${median} ms, max ${times.at(-1)} ms (${runs} runs)`);
    }
}
