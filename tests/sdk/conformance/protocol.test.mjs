// Every answer the guide lists, produced by the real endpoint (the bridge harness): its status, its body
// against the answer's schema in sdk/openapi.yaml, a refusal's message against the guide's table, and the
// request body against the request schema (which must accept what is valid, refuse what breaks a rule it
// can state, and pass what breaks a rule only the endpoint can judge).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    isoTime,
    nextSequence,
    openApi,
    positionPacket,
    rawConnection,
    rawRequest,
    request,
    roomPlayer,
    roomSnapshot,
    startHarness,
    waitFor,
} from './harness.mjs';
import {
    answerSchemaPointer,
    guideMessages,
    guideRowsFor,
    guideStatuses,
    requestSchemaPointer,
    schemaErrors,
} from './kit.mjs';

const POSITION = '/v1/position';
const ROOM = '/v1/room-snapshot';
const among = (changes) => positionPacket('among_us_pc_v1', changes);
const repo = (changes) => positionPacket('repo_pc_v1', changes);
const withPosition = (changes) => among({ position: { x: 1, y: 2, ...changes } });
const players = (count) => Array.from({ length: count }, (_, i) => roomPlayer(`p${i}`));
const emoji40 = '\u{1F3AE}'.repeat(40);
// A valid packet grown to `size` bytes with an ignored key.
function paddedTo(size) {
    const packet = among({ padding: '' });
    packet.padding = 'a'.repeat(size - Buffer.byteLength(JSON.stringify(packet)));
    return JSON.stringify(packet);
}

// Harnesses: `among` and `repo` are sessions for the two adapters; `repo` runs in Japan's time (a POSIX
// zone, so that no zone database is needed), where a UTC reading without zone is nine hours old; `expiring` ends its session a second after its start.
const harnessArgs = {
    among: [['--adapter', 'among_us_pc_v1'], {}],
    repo: [['--adapter', 'repo_pc_v1'], { TZ: 'JST-9' }],
    expiring: [['--adapter', 'among_us_pc_v1', '--expires-in', '1'], {}],
};

// schema: 'valid' (the request schema accepts it), 'refused' (it refuses it), 'beyond' (it accepts it: the
// broken rule is one JSON Schema cannot state), 'lenient' (the endpoint accepts a form the schema refuses),
// or absent (no JSON object).
const cases = [
    // ---- 200 -------------------------------------------------------------------------------------------
    {
        name: 'the status of an Among Us session',
        method: 'GET',
        route: '/v1/status',
        status: 200,
        answer: { adapter_id: 'among_us_pc_v1', game_slug: 'among-us', room_snapshot_supported: true },
    },
    {
        name: 'the status of a R.E.P.O. session, with a query string',
        on: 'repo',
        method: 'GET',
        route: '/v1/status?x=1',
        status: 200,
        answer: { adapter_id: 'repo_pc_v1', game_slug: 'repo', room_snapshot_supported: false },
    },

    // ---- 202 -------------------------------------------------------------------------------------------
    { name: 'a full position packet (among-us)', body: () => among(), status: 202, schema: 'valid' },
    { name: 'a full position packet (repo)', on: 'repo', body: () => repo(), status: 202, schema: 'valid' },
    {
        name: 'only the required keys; z, facing and the states left out',
        body: () => among({ position: { x: 0, y: 0 }, facing_radians: undefined, life_state: undefined, link_state: undefined }),
        status: 202,
        schema: 'valid',
    },
    {
        name: 'coordinates and facing at their limits, z and facing null',
        body: () => among({ position: { x: 1000000, y: -1000000, z: null }, facing_radians: null }),
        status: 202,
        schema: 'valid',
    },
    { name: 'facing at -1000π', body: () => among({ facing_radians: -3141.592653589793 }), status: 202, schema: 'valid' },
    {
        name: 'captured 15 s ago, with an offset instead of Z',
        body: () => among({ captured_at: new Date(Date.now() + 9 * 3600e3 - 15e3).toISOString().replace('Z', '+09:00') }),
        status: 202,
        schema: 'valid',
    },
    { name: 'captured 3 s ahead', body: () => among({ captured_at: isoTime(3000) }), status: 202, schema: 'valid' },
    { name: 'a dead player whose adapter lost the game', body: () => among({ life_state: 'dead', link_state: 'disconnected' }), status: 202, schema: 'valid' },
    { name: 'a body of exactly 65,536 bytes', body: () => paddedTo(65536), status: 202, schema: 'valid' },
    { name: 'a room of three with lobby', route: ROOM, body: () => roomSnapshot(), status: 202, schema: 'valid' },
    {
        name: 'a room of 20, none marked local, no lobby',
        route: ROOM,
        body: () => roomSnapshot({ players: players(20), lobby: undefined }),
        status: 202,
        schema: 'valid',
    },
    {
        name: 'ids differing in case, names of 40 emoji, a 4-letter code, an upper-case UUID',
        route: ROOM,
        body: () =>
            roomSnapshot({
                players: [roomPlayer('abc', { display_name: emoji40 }), roomPlayer('ABC', { is_local_player: false })],
                lobby: { code: 'ABCD', region: 'North America', instance_id: '3F2504E0-4F89-11D3-9A0C-0305E82C3301' },
            }),
        status: 202,
        schema: 'valid',
    },
    {
        name: 'a chunked body, after waiting for 100 Continue',
        send: async (port) => {
            const body = JSON.stringify(among());
            const answer = await rawRequest(
                port,
                [
                    `POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n`,
                    `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`,
                ],
                300,
            );
            assert.ok(answer.continued, 'no 100 Continue before the answer');
            answer.sent = body;
            return answer;
        },
        status: 202,
    },
    {
        name: 'two requests written at once: the first answered first (the second then, or the connection closed)',
        send: async (port) => {
            const first = JSON.stringify(among());
            const second = JSON.stringify(among());
            const post = (body, connection) =>
                `POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: ${connection}\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
            const connection = rawConnection(port);
            connection.write(post(first, 'keep-alive') + post(second, 'close'));
            const answer = await connection.next();
            const next = await connection.next();
            if (answer.headers.connection === 'close') {
                assert.equal(next, null, 'an answer after "Connection: close"');
            } else {
                assert.equal(next.status, 202, next.text);
                assert.equal(next.json.sequence, JSON.parse(second).sequence, 'the second answer is not the second request\'s');
                assert.equal(next.headers.connection, 'close');
            }
            await connection.closed;
            answer.sent = first;
            return answer;
        },
        status: 202,
        // The first answer may keep the connection: the connections' own tests judge that.
        eitherConnection: true,
    },
    // Coercions: accepted by the endpoint, outside the schema's form.
    {
        name: 'numbers as text',
        body: () => among({ protocol_version: '1', sequence: String(nextSequence()), position: { x: '1.5', y: ' -2 ' } }),
        status: 202,
        schema: 'lenient',
    },
    { name: 'ids with spaces around them', body: () => among({ adapter_id: ' among_us_pc_v1 ' }), status: 202, schema: 'lenient' },
    { name: 'states in another case', body: () => among({ life_state: 'ALIVE', link_state: 'Disconnected' }), status: 202, schema: 'lenient' },

    // ---- 400, one or more per message ----------------------------------------------------------------
    { name: 'a body over 65,536 bytes', body: () => paddedTo(65537), status: 400, message: 'Packet is too large.' },
    { name: 'nesting of 65 levels', body: () => '['.repeat(65) + ']'.repeat(65), status: 400, message: 'JSON is nested more than 64 levels deep.' },
    {
        name: 'an empty body',
        body: () => '',
        status: 400,
        message: /^\[json\.exception\.parse_error\.101\] parse error at line 1, column 1: /,
        guideRow: '[json.exception.<text>] <text>',
    },
    {
        name: 'a body that is not UTF-8',
        body: () => Buffer.from('{"a":"\xff"}', 'latin1'),
        status: 400,
        message: 'Invalid UTF-8 sequence at byte offset 6.',
        guideRow: 'Invalid UTF-8 sequence at byte offset <n>.',
    },
    { name: 'an array', body: () => '[1,2]', status: 400, message: 'JSON object is required.' },
    { name: 'protocol_version missing', body: () => among({ protocol_version: undefined }), status: 400, message: 'protocol_version is invalid.', schema: 'refused' },
    { name: 'protocol_version 2', body: () => among({ protocol_version: 2 }), status: 400, message: 'Unsupported protocol version.', schema: 'refused' },
    { name: 'a blank adapter_id', body: () => among({ adapter_id: '   ' }), status: 400, message: 'adapter_id is invalid.', schema: 'refused' },
    { name: 'game_slug missing', body: () => among({ game_slug: undefined }), status: 400, message: 'game_slug is invalid.', schema: 'refused' },
    { name: 'a packet of the other adapter', body: () => repo(), status: 400, message: 'Adapter does not match this pairing.', schema: 'beyond' },
    { name: "the other game's slug", body: () => among({ game_slug: 'repo' }), status: 400, message: 'Adapter does not match this pairing.', schema: 'refused' },
    { name: 'captured_at with slashes', body: () => among({ captured_at: '2025/05/01' }), status: 400, message: 'captured_at is invalid.', schema: 'refused' },
    { name: 'captured 30 s ago', body: () => among({ captured_at: isoTime(-30000) }), status: 400, message: 'Position packet is stale.', schema: 'beyond' },
    { name: 'captured 10 s ahead', body: () => among({ captured_at: isoTime(10000) }), status: 400, message: 'Position packet is stale.', schema: 'beyond' },
    {
        name: 'UTC without zone, read as Tokyo time',
        on: 'repo',
        body: () => repo({ captured_at: isoTime().slice(0, -1) }),
        status: 400,
        message: 'Position packet is stale.',
        schema: 'refused',
    },
    { name: 'position as an array', body: () => among({ position: [1, 2] }), status: 400, message: 'Position is required.', schema: 'refused' },
    { name: 'x missing', body: () => among({ position: { y: 2 } }), status: 400, message: 'x is invalid.', schema: 'refused' },
    { name: 'y as a word', body: () => withPosition({ y: 'abc' }), status: 400, message: 'y is invalid.', schema: 'refused' },
    { name: 'z as an empty text', body: () => withPosition({ z: '' }), status: 400, message: 'z is invalid.', schema: 'refused' },
    { name: 'x beyond 1,000,000', body: () => withPosition({ x: 1000000.5 }), status: 400, message: 'Position is out of range.', schema: 'refused' },
    { name: 'facing NaN as text', body: () => among({ facing_radians: 'NaN' }), status: 400, message: 'facing_radians is invalid.', schema: 'refused' },
    { name: 'facing 3141.6', body: () => among({ facing_radians: 3141.6 }), status: 400, message: 'Facing is out of range.', schema: 'refused' },
    { name: 'a negative sequence', body: () => among({ sequence: -1 }), status: 400, message: 'sequence is invalid.', schema: 'refused' },
    { name: 'a room for R.E.P.O.', on: 'repo', route: ROOM, body: () => ({}), status: 400, message: 'This game does not support room snapshots.', schema: 'refused' },
    { name: '21 players', route: ROOM, body: () => roomSnapshot({ players: players(21) }), status: 400, message: 'A room must contain 1 to 20 players.', schema: 'refused' },
    { name: 'a player that is a number', route: ROOM, body: () => roomSnapshot({ players: [1] }), status: 400, message: 'Invalid player.', schema: 'refused' },
    {
        name: 'game_player_id missing',
        route: ROOM,
        body: () => roomSnapshot({ players: [roomPlayer('x', { game_player_id: undefined })] }),
        status: 400,
        message: 'game_player_id is invalid.',
        schema: 'refused',
    },
    {
        name: 'a blank display_name',
        route: ROOM,
        body: () => roomSnapshot({ players: [roomPlayer('x', { display_name: '   ' })] }),
        status: 400,
        message: 'display_name is invalid.',
        schema: 'refused',
    },
    {
        name: 'two players with one id',
        route: ROOM,
        body: () => roomSnapshot({ players: [roomPlayer('abc'), roomPlayer('abc')] }),
        status: 400,
        message: 'Invalid or duplicate player identity.',
        schema: 'beyond',
    },
    {
        name: 'a name with a tab',
        route: ROOM,
        body: () => roomSnapshot({ players: [roomPlayer('x', { display_name: 'a\tb' })] }),
        status: 400,
        message: 'Invalid or duplicate player identity.',
        schema: 'refused',
    },
    {
        name: 'is_local_player as text',
        route: ROOM,
        body: () => roomSnapshot({ players: [roomPlayer('x', { is_local_player: 'true' })] }),
        status: 400,
        message: 'Invalid or duplicate player identity.',
        schema: 'refused',
    },
    {
        name: 'two local players',
        route: ROOM,
        body: () => roomSnapshot({ players: [roomPlayer('a', { is_local_player: true }), roomPlayer('b', { is_local_player: true })] }),
        status: 400,
        message: 'Multiple local players.',
        schema: 'refused',
    },
    {
        name: "a player's own sequence is ignored, so a room without one has none",
        route: ROOM,
        body: () => roomSnapshot({ sequence: undefined, players: [roomPlayer('x', { sequence: nextSequence() })] }),
        status: 400,
        message: 'sequence is invalid.',
        schema: 'refused',
    },
    { name: 'lobby null', route: ROOM, body: () => roomSnapshot({ lobby: null }), status: 400, message: 'Invalid lobby.', schema: 'refused' },
    {
        name: 'lobby without code',
        route: ROOM,
        body: () => roomSnapshot({ lobby: { region: 'Asia', instance_id: '3f2504e0-4f89-11d3-9a0c-0305e82c3301' } }),
        status: 400,
        message: 'code is invalid.',
        schema: 'refused',
    },
    {
        name: 'an empty region',
        route: ROOM,
        body: () => roomSnapshot({ lobby: { code: 'ABCD', region: '', instance_id: '3f2504e0-4f89-11d3-9a0c-0305e82c3301' } }),
        status: 400,
        message: 'region is invalid.',
        schema: 'refused',
    },
    {
        name: 'instance_id null',
        route: ROOM,
        body: () => roomSnapshot({ lobby: { code: 'ABCD', region: 'Asia', instance_id: null } }),
        status: 400,
        message: 'instance_id is invalid.',
        schema: 'refused',
    },
    {
        name: 'the nil UUID',
        route: ROOM,
        body: () => roomSnapshot({ lobby: { code: 'ABCD', region: 'Asia', instance_id: '00000000-0000-0000-0000-000000000000' } }),
        status: 400,
        message: 'Invalid room code, region or instance.',
        schema: 'refused',
    },
    {
        name: 'a 5-letter code',
        route: ROOM,
        body: () => roomSnapshot({ lobby: { code: 'ABCDE', region: 'Asia', instance_id: '3f2504e0-4f89-11d3-9a0c-0305e82c3301' } }),
        status: 400,
        message: 'Invalid room code, region or instance.',
        schema: 'refused',
    },
    {
        name: 'a head that is not HTTP',
        method: 'GET',
        route: '/v1/status',
        send: (port) => rawRequest(port, ['GET /v1/status\r\n\r\n']),
        status: 400,
        error: 'bad_request',
    },

    // ---- The other answers -----------------------------------------------------------------------------
    { name: 'a page of another origin', body: () => among(), headers: { Origin: 'https://example.com' }, status: 403 },
    { name: 'a host name that is no loopback name', method: 'GET', route: '/v1/status', headers: { Host: 'pelto.example:38473' }, status: 403 },
    { name: 'a trailing slash', method: 'GET', route: '/v1/status/', status: 404 },
    { name: 'GET of a packet route', method: 'GET', route: POSITION, status: 404 },
    {
        name: 'a sequence seen before',
        send: async (port) => {
            const packet = among();
            assert.equal((await request(port, { method: 'POST', path: POSITION, body: packet })).status, 202);
            return request(port, { method: 'POST', path: POSITION, body: { ...packet, captured_at: isoTime() } });
        },
        status: 409,
    },
    {
        name: 'a position whose sequence a room snapshot used',
        route: ROOM,
        send: async (port) => {
            const sequence = nextSequence();
            assert.equal((await request(port, { method: 'POST', path: ROOM, body: roomSnapshot({ sequence }) })).status, 202);
            return request(port, { method: 'POST', path: POSITION, body: among({ sequence }) });
        },
        status: 409,
    },
    { name: 'a position after the end of the session', on: 'expiring', body: () => among(), status: 410 },
    { name: 'a malformed room after the end of the session', on: 'expiring', route: ROOM, body: () => '{', status: 410 },
    {
        name: 'a head larger than 16 KiB',
        method: 'GET',
        route: '/v1/status',
        headers: { 'X-Padding': 'a'.repeat(17000) },
        status: 431,
    },
    {
        name: 'a body that stops arriving for 3 seconds',
        send: (port) =>
            rawRequest(port, [`POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 100\r\n\r\n{"protocol_version":1`]),
        status: 500,
    },
];

const harnesses = {};
before(async () => {
    await Promise.all(
        Object.entries(harnessArgs).map(async ([name, [args, env]]) => (harnesses[name] = await startHarness(args, env))),
    );
    // The expiring session is over once its status says so.
    await waitFor('the session to expire', async () => (await request(harnesses.expiring.port)).json.status === '接続期限切れ');
});
after(() => Promise.all(Object.values(harnesses).map((h) => h.stop())));

describe('each answer of the endpoint', () => {
    for (const c of cases) {
        const method = c.method ?? 'POST';
        const route = c.route ?? POSITION;
        test(`${c.status}: ${c.name}`, async () => {
            const port = harnesses[c.on ?? 'among'].port;
            const body = c.body?.();
            const answer = c.send
                ? await c.send(port)
                : await request(port, { method, path: route, headers: c.headers, body });
            assert.equal(answer.status, c.status, answer.text);
            // Every request here asks to close (node's client without an agent says so), or ends the
            // conversation: the answer says close, whether the endpoint keeps other connections or not.
            if (!c.eitherConnection) {
                assert.equal(answer.headers['connection'], 'close');
            }
            assert.equal(answer.headers['content-type'], 'application/json; charset=utf-8');

            const errors = schemaErrors(answerSchemaPointer(method, route.split('?')[0], c.status), answer.json);
            assert.equal(errors, null, `answer ${answer.text} against the description: ${errors}`);
            if (c.status === 202) {
                const sent = JSON.parse(answer.sent ?? (typeof body === 'string' ? body : JSON.stringify(body)));
                assert.equal(answer.json.sequence, Number(sent.sequence ?? NaN));
            }
            for (const [key, value] of Object.entries(c.answer ?? {})) {
                assert.equal(answer.json[key], value, key);
            }
            if (c.error) {
                assert.equal(answer.json.error, c.error);
            }
            if (c.message) {
                assert.equal(answer.json.error, 'invalid_packet');
                if (typeof c.message === 'string') {
                    assert.equal(answer.json.message, c.message);
                } else {
                    assert.match(answer.json.message, c.message);
                }
                const rows = guideRowsFor(answer.json.message).map((row) => row.template);
                assert.deepEqual(rows, [c.guideRow ?? c.message], `the guide's rows for "${answer.json.message}"`);
            }

            if (c.schema) {
                const sent = typeof body === 'string' ? JSON.parse(body) : body;
                const requestErrors = schemaErrors(requestSchemaPointer(route), sent);
                if (c.schema === 'refused' || c.schema === 'lenient') {
                    assert.notEqual(requestErrors, null, 'the request schema accepts this body');
                } else {
                    assert.equal(requestErrors, null, `the request schema refuses this body: ${requestErrors}`);
                }
            }
        });
    }
});

describe('the guide, the description and this table agree', () => {
    test("every message row of the guide is produced by a case, every fixed one is in the description's list", () => {
        for (const row of guideMessages) {
            assert.ok(
                cases.some((c) => (typeof c.message === 'string' ? row.regex.test(c.message) : c.guideRow === row.template)),
                `no case produces the guide's message ${row.template}`,
            );
        }
        const fixed = guideMessages.filter((row) => row.fixed).map((row) => row.template);
        assert.deepEqual(fixed.sort(), [...openApi.components.schemas.RefusalMessage.enum].sort());
    });

    test('every status of the guide is produced by a case, and no case produces another', () => {
        const statuses = new Set(cases.map((c) => c.status));
        assert.deepEqual([...new Set(guideStatuses)].sort(), [...statuses].sort());
    });
});
