// One library of the adapter kit (PELTO_SDK_LANGUAGE: python, csharp or c), through its driver program, held
// to what all three must do alike: refusals that say where, values the endpoint takes never dropped silently,
// a kind of refusal told once in a few seconds, the send interval, one kept connection without a packet sent
// twice, and a close that returns at once whatever the endpoint does. Against the real endpoint in the bridge
// harness wherever it can show the behaviour, else against small endpoints of our own (kit.mjs). Run by
// behaviour.sh, which builds the driver.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { ownEndpoint, recordingProxy, startDriver, startHarness, waitFor } from './kit.mjs';

const language = process.env.PELTO_SDK_LANGUAGE;
const driverCommand = JSON.parse(process.env.PELTO_SDK_DRIVER ?? 'null');
const harnessBinary = process.env.PELTO_BRIDGE_HARNESS;
if (!language || !driverCommand || !harnessBinary) {
    throw new Error('PELTO_SDK_LANGUAGE, PELTO_SDK_DRIVER and PELTO_BRIDGE_HARNESS must be set (behaviour.sh sets them)');
}

const cleanups = [];
after(async () => {
    for (const cleanup of cleanups.reverse()) {
        await cleanup();
    }
});

async function harness(args) {
    const started = await startHarness(harnessBinary, args);
    cleanups.push(() => started.stop());
    return started;
}

async function driver(adapter, port, intervalMs = 20) {
    const started = await startDriver(driverCommand[0], driverCommand.slice(1));
    cleanups.push(() => started.kill());
    await started.ask('open', adapter, port, intervalMs);
    return started;
}

const uuid = '3f2504e0-4f89-11d3-9a0c-0305e82c3301';
// A player line for the driver: id, name, x, y, z, facing ("-": none), life, link, local.
const player = (id, changes = {}) => {
    const p = { id, name: `N-${id}`, x: 1, y: 2, z: 0, facing: '-', life: 'alive', link: 'connected', local: 0, ...changes };
    return ['player', p.id, p.name, p.x, p.y, p.z, p.facing, p.life, p.link, p.local];
};
const room = (players, lobby = ['QWERTY', 'Asia', uuid]) => [...players, ...(lobby ? [['lobby', ...lobby]] : []), ['room']];
const eight = (changes = {}) => ['p0', 'p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7'].map((id, i) => player(id, changes[i] ?? {}));

// ---- Refusals that say where -------------------------------------------------------------------------
// Each room is posted to the real endpoint; its refusal arrives with the endpoint's message word for word and the
// key path the library found.
const located = [
    {
        name: 'a room of 8 whose players[5] repeats the id of players[2]',
        commands: room(eight({ 5: { id: 'p2' } })),
        message: 'Invalid or duplicate player identity.',
        keyPath: 'players[5].game_player_id',
        detail: /"p2" is also the id of players\[2\]/,
    },
    {
        name: 'an id with a space',
        commands: room([player('p0'), player('p 1')]),
        message: 'Invalid or duplicate player identity.',
        keyPath: 'players[1].game_player_id',
        detail: /"p 1"/,
    },
    {
        name: 'a name with a tab',
        commands: room([player('p0', { name: 'A\tB' })]),
        message: 'Invalid or duplicate player identity.',
        keyPath: 'players[0].display_name',
    },
    {
        name: 'a blank name',
        commands: room([player('p0'), player('p1', { name: '   ' })]),
        message: 'display_name is invalid.',
        keyPath: 'players[1].display_name',
    },
    {
        name: 'two local players',
        commands: room([player('p0', { local: 1 }), player('p1'), player('p2', { local: 1 })]),
        message: 'Multiple local players.',
        keyPath: 'players[2].is_local_player',
        detail: /players\[0\]/,
    },
    {
        name: "a coordinate of players[3] out of range",
        commands: room([player('p0'), player('p1'), player('p2'), player('p3', { y: -1500000 })]),
        message: 'Position is out of range.',
        keyPath: 'players[3].position.y',
        detail: /-1500000/,
    },
    {
        name: 'a facing out of range',
        commands: room([player('p0', { facing: 4000 })]),
        message: 'Facing is out of range.',
        keyPath: 'players[0].facing_radians',
    },
    {
        name: 'a room code of five letters',
        commands: room([player('p0')], ['ABCDE', 'Asia', uuid]),
        message: 'Invalid room code, region or instance.',
        keyPath: 'lobby.code',
        detail: /"ABCDE"/,
    },
    {
        name: 'the nil UUID',
        commands: room([player('p0')], ['ABCD', 'Asia', '00000000-0000-0000-0000-000000000000']),
        message: 'Invalid room code, region or instance.',
        keyPath: 'lobby.instance_id',
    },
];

describe(`${language}: a refusal says where`, () => {
    for (const c of located) {
        test(c.name, async () => {
            const endpoint = await harness(['--adapter', 'among_us_pc_v1']);
            const library = await driver('among_us_pc_v1', endpoint.port);
            for (const command of c.commands) {
                library.send(...command);
            }
            assert.deepEqual((await library.next('update')).slice(0, 2), ['update', 'ok']);
            assert.deepEqual(await library.ask('flush', 5000), ['flush', '0']);
            const refusals = library.refusals().filter((r) => r.status === 400);
            assert.equal(refusals.length, 1, JSON.stringify(library.refusals()));
            assert.equal(refusals[0].error, 'invalid_packet');
            assert.equal(refusals[0].message, c.message);
            assert.equal(refusals[0].keyPath, c.keyPath, JSON.stringify(refusals[0]));
            if (c.detail) {
                assert.match(refusals[0].detail, c.detail);
            }
            // The harness says the same place on its standard error (which it writes in batches).
            const place = new RegExp(`^  at ${c.keyPath.replace(/[[\].]/g, '\\$&')}: `, 'm');
            await waitFor(`the harness to say ${c.keyPath}`, () => place.test(endpoint.stderr()), 5000);
        });
    }
});

// ---- Nothing the endpoint would take is dropped silently -------------------------------------------------

const taken = [
    {
        name: 'a life state outside its list is sent as the endpoint reads it, and told',
        adapter: 'repo_pc_v1',
        commands: [['position', 1, 2, 3, '-', 'ghost', 'connected']],
        update: 'ok',
        accepted: true,
        notice: { error: 'sent_as_read', keyPath: 'life_state' },
        published: (call) => call.args.target_life_state === 'unknown',
    },
    {
        name: 'a link state outside its list, in a room, likewise',
        adapter: 'among_us_pc_v1',
        commands: room([player('p0'), player('p1', { link: 'gone' })]),
        update: 'ok',
        accepted: true,
        notice: { error: 'sent_as_read', keyPath: 'players[1].link_state' },
        published: (call) => call.args.target_players?.[1].link_state === 'connected',
    },
    {
        name: 'a coordinate that is not finite is not stored, and told where',
        adapter: 'repo_pc_v1',
        commands: [['position', 1, 'nan', 3, '-', 'alive', 'connected']],
        update: 'refused',
        accepted: false,
        notice: { error: 'invalid_argument', keyPath: 'position.y' },
    },
    {
        name: "a player's facing that is not finite, likewise",
        adapter: 'among_us_pc_v1',
        commands: room([player('p0'), player('p1'), player('p2', { facing: 'inf' })]),
        update: 'refused',
        accepted: false,
        notice: { error: 'invalid_argument', keyPath: 'players[2].facing_radians' },
    },
];

describe(`${language}: nothing is dropped silently`, () => {
    for (const c of taken) {
        test(c.name, async () => {
            const endpoint = await harness(['--adapter', c.adapter]);
            const library = await driver(c.adapter, endpoint.port);
            for (const command of c.commands) {
                library.send(...command);
            }
            assert.equal((await library.next('update'))[1], c.update);
            assert.deepEqual(await library.ask('flush', 5000), ['flush', c.accepted ? '1' : '0']);
            // Told on the sender thread, maybe after flush returned (nothing was stored to wait for).
            const [notice] = await waitFor('the refusal', () => library.refusals().length > 0 && library.refusals(), 5000);
            assert.equal(notice.error, c.notice.error, JSON.stringify(notice));
            assert.equal(notice.keyPath, c.notice.keyPath, JSON.stringify(notice));
            assert.equal(library.refusals().length, 1, JSON.stringify(library.refusals()));
            if (c.published) {
                await waitFor('the publish of what was read', () => endpoint.backendCalls().some(c.published), 5000);
            }
        });
    }
});

// ---- How often -----------------------------------------------------------------------------------------

describe(`${language}: how often`, () => {
    // Two adapters on one session take turns at the sequence: each meets 409 again and again, and says so once.
    test('two adapters on one session: 409 is told once in a few seconds, not at every turn', async () => {
        const endpoint = await harness(['--adapter', 'repo_pc_v1']);
        const one = await driver('repo_pc_v1', endpoint.port);
        const two = await driver('repo_pc_v1', endpoint.port);
        for (const library of [one, two]) {
            library.send('position', 1, 2, 3, 0.5, 'alive', 'connected');
        }
        await Promise.all([one, two].map((library) => library.next('update')));
        // About 2 s of reports every 10 ms from each: far more turns than the one telling allowed in that time.
        await Promise.all([one, two].map((library) => library.ask('repeat', 200, 10)));
        const told = [one, two].map((library) => library.refusals().filter((r) => r.status === 409).length);
        assert.ok(told[0] + told[1] >= 1, 'the two adapters never met 409: the case shows nothing');
        assert.ok(told.every((n) => n <= 1), `409 told ${told} times`);
        assert.match(endpoint.stderr(), /^POST \/v1\/position 409$/m);
    });

    // The default least interval between two posts, 50 ms, is at most 20 posts a second.
    test('the default interval sends at most 20 packets a second', async () => {
        const endpoint = await harness(['--adapter', 'repo_pc_v1']);
        const library = await driver('repo_pc_v1', endpoint.port, 0);
        await library.ask('session', 10000);
        library.send('position', 1, 2, 3, 0.5, 'alive', 'connected');
        await library.next('update');
        const started = Date.now();
        await library.ask('repeat', 100, 5);
        await library.ask('flush', 5000);
        const seconds = (Date.now() - started) / 1000;
        const posts = (endpoint.stderr().match(/^POST /gm) ?? []).length;
        assert.ok(posts <= 20 * seconds + 2, `${posts} posts in ${seconds} s`);
        assert.ok(posts >= 3, `only ${posts} posts`);
    });
});

// ---- One kept connection ----------------------------------------------------------------------------------

describe(`${language}: one kept connection`, () => {
    // The real endpoint, through a proxy that sees every connection: a new connection only after an answer said
    // close or the endpoint closed; while answers say keep-alive, the next request comes on the same connection.
    // The endpoint keeps connections, so a short burst of packets travels on one.
    test('against the real endpoint: reused exactly while its answers say keep-alive', async () => {
        const endpoint = await harness(['--adapter', 'repo_pc_v1']);
        const proxy = await recordingProxy(endpoint.port);
        cleanups.push(() => proxy.close());
        const library = await driver('repo_pc_v1', proxy.port);
        library.send('position', 1, 2, 3, 0.5, 'alive', 'connected');
        await library.next('update');
        await library.ask('repeat', 30, 20);
        assert.deepEqual(await library.ask('flush', 5000), ['flush', '1']);
        const connections = proxy.connections;
        assert.ok(connections.length >= 1);
        for (const [i, connection] of connections.entries()) {
            const answers = connection.answers;
            assert.equal(answers.length, connection.requests, `connection ${i}: a request without an answer`);
            answers.slice(0, -1).forEach((answer) => assert.equal(answer, 'keep-alive', `connection ${i}: a request after "close"`));
            if (i < connections.length - 1) {
                assert.ok(answers.at(-1) === 'close' || connection.closedBy === 'endpoint',
                    `connection ${i} was left although its last answer said keep-alive`);
            }
        }
        assert.equal((await library.stats()).connections, connections.length);
        assert.equal(connections.length, 1, `${connections.length} connections for one burst`);
    });

    // Endpoints of our own show what the real one cannot be made to do. Each case: the endpoint's behaviour, the
    // reports (how many, how far apart), and what must come of it.
    const kept = [
        {
            name: 'an endpoint that keeps connections: one for every request',
            behaviour: { keep: true },
            reports: [30, 20],
            connections: (requests, made) => made === 1,
        },
        {
            name: 'answers that say close: a new connection for every request',
            behaviour: { keep: false },
            reports: [10, 20],
            connections: (requests, made) => made === requests,
        },
        {
            name: 'an endpoint that closes at the third request of a connection',
            behaviour: { keep: true, perConnection: 3 },
            reports: [20, 20],
            connections: (requests, made) => made === Math.ceil(requests / 3),
        },
        {
            // Reports far apart find the connection closed (how many depends on the timing of a busy machine;
            // more than one shows the library went on after a close); what matters is that none of them is
            // lost or told as a failure.
            name: 'an endpoint that closes idle connections without a word: seen before writing, nothing lost',
            behaviour: { keep: true, quietCloseAfterMs: 60 },
            reports: [6, 250],
            connections: (requests, made) => made > 1 && made <= requests,
        },
    ];
    for (const c of kept) {
        test(c.name, async () => {
            const endpoint = await ownEndpoint('repo_pc_v1', c.behaviour);
            cleanups.push(() => endpoint.close());
            const library = await driver('repo_pc_v1', endpoint.port);
            library.send('position', 1, 2, 3, 0.5, 'alive', 'connected');
            await library.next('update');
            await library.ask('repeat', ...c.reports);
            assert.deepEqual(await library.ask('flush', 5000), ['flush', '1']);
            assert.deepEqual(library.refusals(), [], 'nothing to tell');
            const requests = endpoint.requests.length;
            assert.ok(c.connections(requests, endpoint.connections()), `${endpoint.connections()} connections for ${requests} requests`);
            const stats = await library.stats();
            assert.equal(stats.connections, endpoint.connections());
            const sequences = endpoint.requests.filter((r) => r.method === 'POST').map((r) => r.body.sequence);
            assert.deepEqual(sequences, [...new Set(sequences)].sort((a, b) => a - b), 'a packet sent twice, or out of order');
            assert.equal(stats.accepted, sequences.length, 'every packet sent was answered');
        });
    }

    // The exchange fails after the request was written: the packet may have arrived, so it is never sent again;
    // the failure is told as any failed exchange, and the next reports go on.
    test('a request cut off after it was written is not sent again', async () => {
        const endpoint = await ownEndpoint('repo_pc_v1', { keep: true, dropPost: 3 });
        cleanups.push(() => endpoint.close());
        const library = await driver('repo_pc_v1', endpoint.port);
        library.send('position', 1, 2, 3, 0.5, 'alive', 'connected');
        await library.next('update');
        await library.ask('repeat', 60, 30);
        assert.deepEqual(await library.ask('flush', 5000), ['flush', '1']);
        const posts = endpoint.requests.filter((r) => r.method === 'POST');
        const sequences = posts.map((r) => r.body.sequence);
        assert.equal(new Set(sequences).size, sequences.length, `a packet sent twice: ${sequences}`);
        assert.ok(posts.length > 3, 'nothing was sent after the cut');
        assert.ok(library.refusals().some((r) => r.error === 'unreachable'), JSON.stringify(library.refusals()));
    });
});

// ---- Closing never stalls the game ------------------------------------------------------------------------
// The close is timed by the driver around the library's call; 250 ms is the aim (measured precisely in
// shutdown-benchmark.sh), this limit leaves room for a busy machine.
const closeLimitMs = 1000;

describe(`${language}: close returns at once`, () => {
    for (const [name, behaviour] of [
        ['an endpoint that accepts and never answers', { silent: true }],
        ['an endpoint that answers a byte every 1.5 s', { trickle: true }],
    ]) {
        test(name, async () => {
            const endpoint = await ownEndpoint('repo_pc_v1', behaviour);
            cleanups.push(() => endpoint.close());
            const library = await driver('repo_pc_v1', endpoint.port);
            // The library's first request (its status) is under way: it is stuck in the exchange.
            for (let i = 0; i < 500 && endpoint.requests.length === 0; ++i) {
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
            assert.equal(endpoint.requests.length, 1);
            const ms = await library.close();
            assert.ok(ms < closeLimitMs, `close took ${ms} ms`);
        });
    }

    // The game's first report costs no compilation on its thread: the sender prepared the code at construction
    // (without, the C# library's first report took milliseconds on Mono). The least of three fresh adapters, so
    // that a busy machine's pause in one of them does not count.
    test("the first report takes no time on the game's thread", async () => {
        const endpoint = await harness(['--adapter', 'repo_pc_v1']);
        const times = [];
        for (let i = 0; i < 3; ++i) {
            const library = await driver('repo_pc_v1', endpoint.port);
            assert.deepEqual(await library.ask('session', 10000), ['session', '1']);
            const [, result, micros] = await library.ask('position', 1, 2, 3, 0.5, 'alive', 'connected');
            assert.equal(result, 'ok');
            times.push(Number(micros));
            await library.close();
        }
        assert.ok(Math.min(...times) < 2000, `the first update took ${times} µs`);
    });
});
