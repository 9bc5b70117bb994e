// The guide's "Connections", against the real endpoint: which answers keep a connection and which close it, the
// idle limit, the number of connections kept, the number of requests on one, pipelined requests.
//
// What must close is checked to close, and what the guide says is kept is checked to serve the next request on
// the same connection.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { positionPacket, rawConnection, startHarness, waitFor } from './harness.mjs';

const harnesses = {};
before(async () => {
    harnesses.among = await startHarness(['--adapter', 'among_us_pc_v1']);
    harnesses.expired = await startHarness(['--adapter', 'among_us_pc_v1', '--expires-in', '0']);
});
after(() => Promise.all(Object.values(harnesses).map((h) => h.stop())));

const head = (port, { method = 'GET', path = '/v1/status', version = '1.1', connection, body, extra = '' } = {}) =>
    `${method} ${path} HTTP/${version}\r\nHost: 127.0.0.1:${port}\r\n` +
    (connection ? `Connection: ${connection}\r\n` : '') +
    (body !== undefined ? `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` : '') +
    extra +
    '\r\n' +
    (body ?? '');
const post = (port, packet, options = {}) => head(port, { method: 'POST', path: '/v1/position', body: JSON.stringify(packet), ...options });
const status = (port, options = {}) => head(port, options);

// The answer must say close, and the endpoint must close the connection after it.
async function expectClosed(connection, answer) {
    assert.equal(answer.headers.connection, 'close', `answered ${answer.status} with Connection: ${answer.headers.connection}`);
    await waitFor('the endpoint to close the connection', () => connection.isClosed(), 5000);
}

// The answer must keep the connection: it says keep-alive, and the connection serves another request.
async function expectKept(port, connection, answer) {
    assert.equal(answer.headers.connection, 'keep-alive', `answered ${answer.status} with Connection: ${answer.headers.connection}`);
    connection.write(status(port));
    const next = await connection.next();
    assert.ok(next, 'the kept connection ended before the next answer');
    assert.equal(next.status, 200);
    return true;
}

// Requests whose answer may keep the connection (the contract says it does), and requests whose answer ends
// the conversation.
const cases = [
    { name: 'HTTP/1.1 with Connection: close', send: (port) => status(port, { connection: 'close' }), status: 200, closes: true },
    { name: 'HTTP/1.0 without Connection', send: (port) => status(port, { version: '1.0' }), status: 200, closes: true },
    { name: 'HTTP/1.0 with Connection: close', send: (port) => status(port, { version: '1.0', connection: 'close' }), status: 200, closes: true },
    { name: 'HTTP/1.1 without Connection: the status', send: (port) => status(port), status: 200, closes: false },
    { name: 'HTTP/1.0 with Connection: keep-alive', send: (port) => status(port, { version: '1.0', connection: 'keep-alive' }), status: 200, closes: false },
    { name: 'a packet accepted (202)', send: (port) => post(port, positionPacket('among_us_pc_v1')), status: 202, closes: false },
    {
        name: 'a packet that breaks a rule (400)',
        send: (port) => post(port, positionPacket('among_us_pc_v1', { position: { y: 2 } })),
        status: 400,
        closes: false,
    },
    { name: 'a path that is not there (404)', send: (port) => status(port, { path: '/v1/nowhere' }), status: 404, closes: false },
    {
        name: 'a sequence not newer (409)',
        send: (port) => post(port, positionPacket('among_us_pc_v1', { sequence: 0 })),
        status: 409,
        closes: false,
    },
    { name: 'a packet after the end of the session (410)', on: 'expired', send: (port) => post(port, positionPacket('among_us_pc_v1')), status: 410, closes: true },
    { name: 'a request line that is not HTTP (400)', send: () => 'NOT HTTP AT ALL\r\n\r\n', status: 400, closes: true },
    {
        name: 'a head over 16 KiB (431)',
        send: (port) => status(port, { extra: `X-Padding: ${'a'.repeat(17000)}\r\n` }),
        status: 431,
        closes: true,
    },
    {
        name: 'a body over the limit (400)',
        send: (port) => post(port, { padding: 'a'.repeat(70000) }),
        status: 400,
        closes: true,
    },
    {
        name: 'a body that stalls for 3 seconds (500)',
        send: (port) => `POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 100\r\n\r\n{"protocol_version":1`,
        status: 500,
        closes: true,
    },
];

describe('which answers keep the connection', () => {
    for (const c of cases) {
        test(`${c.closes ? 'closes' : 'keeps'}: ${c.name}`, async (t) => {
            const port = harnesses[c.on ?? 'among'].port;
            // A sequence below any other case's, for the 409: accepted once first.
            if (c.status === 409) {
                const warmup = rawConnection(port);
                warmup.write(post(port, positionPacket('among_us_pc_v1'), { connection: 'close' }));
                assert.equal((await warmup.next()).status, 202);
            }
            const connection = rawConnection(port);
            t.after(() => connection.destroy());
            connection.write(c.send(port));
            const answer = await connection.next();
            assert.ok(answer, 'no answer');
            assert.equal(answer.status, c.status, answer.text);
            if (c.closes) {
                await expectClosed(connection, answer);
            } else {
                await expectKept(port, connection, answer);
            }
        });
    }
});

describe('kept connections', () => {
    test('pipelined requests are answered in order, or the connection is closed after the first answer', async (t) => {
        const port = harnesses.among.port;
        const first = positionPacket('among_us_pc_v1');
        const second = positionPacket('among_us_pc_v1');
        const connection = rawConnection(port);
        t.after(() => connection.destroy());
        connection.write(post(port, first) + status(port) + post(port, second, { connection: 'close' }));
        const answers = [];
        for (let answer = await connection.next(); answer; answer = await connection.next()) {
            answers.push(answer);
        }
        assert.equal(answers.length, 3, `${answers.length} answers`);
        assert.equal(answers[0].json.sequence, first.sequence);
        assert.equal(answers[1].status, 200);
        assert.equal(answers[2].json.sequence, second.sequence);
        assert.equal(answers[2].headers.connection, 'close');
    });

    test('a kept connection is closed after 5 seconds without a request', async (t) => {
        const port = harnesses.among.port;
        const connection = rawConnection(port);
        t.after(() => connection.destroy());
        connection.write(status(port));
        const answer = await connection.next();
        await expectKept(port, connection, answer);
        const idleSince = Date.now();
        await waitFor('the endpoint to close the idle connection', () => connection.isClosed(), 15000);
        const idle = Date.now() - idleSince;
        assert.ok(idle >= 4500 && idle < 10000, `closed after ${idle} ms idle`);
    });

    test('at most 32 connections are kept: one more closes the oldest idle one', async (t) => {
        const port = harnesses.among.port;
        const connections = [];
        t.after(() => connections.forEach((connection) => connection.destroy()));
        for (let i = 0; i < 33; ++i) {
            const connection = rawConnection(port);
            connections.push(connection);
            connection.write(status(port));
            const answer = await connection.next();
            assert.equal(answer.headers.connection, 'keep-alive', `connection ${i + 1} answered with close`);
        }
        await waitFor('the oldest idle connection to be closed', () => connections[0].isClosed(), 5000);
        const open = connections.filter((connection) => !connection.isClosed()).length;
        assert.ok(open <= 32, `${open} connections kept`);
        // The newest serves on.
        connections[32].write(status(port));
        assert.equal((await connections[32].next()).status, 200);
    });

    test('a connection carries at most 10,000 requests: the answer to the last says close', async (t) => {
        const port = harnesses.among.port;
        const connection = rawConnection(port);
        t.after(() => connection.destroy());
        let answer;
        for (let i = 1; i <= 10000; ++i) {
            connection.write(status(port));
            answer = await connection.next();
            assert.ok(answer, `the connection ended at request ${i}`);
            if (answer.headers.connection === 'close') {
                assert.equal(i, 10000, `closed at request ${i}`);
                break;
            }
        }
        await expectClosed(connection, answer);
    });
});
