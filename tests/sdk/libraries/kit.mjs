// What the behaviour tests of the client libraries drive: a library's driver program (drivers/), the real
// endpoint in the bridge harness, a recording proxy in front of it, and small endpoints of our own that behave
// as the real one may (keep connections, close them, stall) where the real one cannot be made to.
import { spawn } from 'node:child_process';
import net from 'node:net';

// Polls `check` until it returns something truthy, or fails after `limitMs`.
export async function waitFor(what, check, limitMs = 20000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
        const value = await check();
        if (value) {
            return value;
        }
        if (Date.now() > deadline) {
            throw new Error(`gave up waiting for ${what}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// ---- The real endpoint -------------------------------------------------------------------------------

export async function startHarness(binary, args = []) {
    const child = spawn(binary, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let exited = null;
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exited = { code, signal }))));
    const port = await waitFor('the harness to listen', () => {
        if (exited) {
            throw new Error(`the harness exited (${JSON.stringify(exited)}): ${stderr}`);
        }
        const match = /^listening http:\/\/127\.0\.0\.1:(\d+)$/m.exec(stdout);
        return match && Number(match[1]);
    });
    return {
        port,
        backendCalls: () => stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)),
        stderr: () => stderr,
        async stop() {
            if (!exited) {
                child.kill('SIGTERM');
            }
            await exit;
        },
    };
}

// ---- A library's driver -----------------------------------------------------------------------------

// The driver's commands and events, one a line, fields apart by tabs; texts in commands %-escaped.
export async function startDriver(command, args = [], env = {}) {
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    const lines = [];
    let partial = '';
    let stderr = '';
    let exited = null;
    child.stdout.setEncoding('utf8').on('data', (text) => {
        const parts = (partial + text).split('\n');
        partial = parts.pop();
        lines.push(...parts.map((line) => line.split('\t')));
    });
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exited = { code, signal }))));
    let taken = 0;
    const driver = {
        lines,
        stderr: () => stderr,
        send(...fields) {
            child.stdin.write(fields.map((field) => encodeURIComponent(String(field))).join('\t') + '\n');
        },
        // The next event of a kind (after those taken before), waited for.
        async next(kind, limitMs = 20000) {
            return waitFor(`the driver's "${kind}" (it said: ${JSON.stringify(lines.slice(-5))}, ${stderr})`, () => {
                if (exited && !lines.slice(taken).some((line) => line[0] === kind)) {
                    throw new Error(`the driver ended (${JSON.stringify(exited)}) before "${kind}": ${stderr}`);
                }
                for (let i = taken; i < lines.length; ++i) {
                    if (lines[i][0] === kind) {
                        taken = i + 1;
                        return lines[i];
                    }
                }
                return null;
            }, limitMs);
        },
        // Sends a command and waits for its answer.
        async ask(kind, ...fields) {
            driver.send(kind, ...fields);
            const answers = { open: 'opened', position: 'update', room: 'update', repeat: 'repeated', close: 'closed' };
            return driver.next(answers[kind] ?? kind);
        },
        refusals() {
            return lines
                .filter((line) => line[0] === 'refusal')
                .map(([, status, error, keyPath, repeated, message, detail]) => ({
                    status: Number(status),
                    error,
                    keyPath: keyPath === '-' ? '' : keyPath,
                    repeated: Number(repeated),
                    message,
                    detail: detail === '-' ? '' : detail,
                }));
        },
        async stats() {
            const [, ...pairs] = await driver.ask('stats');
            return Object.fromEntries(pairs.map((pair) => pair.split('=')).map(([key, value]) => [key, Number(value)]));
        },
        // Closes the adapter; resolves with the time close took, as the driver measured it.
        async close() {
            const [, ms] = await driver.ask('close');
            await exit;
            return Number(ms);
        },
        async kill() {
            if (!exited) {
                child.kill('SIGKILL');
            }
            await exit;
        },
    };
    return driver;
}

// ---- HTTP messages in a byte stream ---------------------------------------------------------------------

// Splits a stream of HTTP/1.1 messages (requests or answers) with Content-Length bodies, calling `onMessage`
// with the head's lines, the body and the raw bytes of each; returns the function to feed bytes to.
export function messageSplitter(onMessage) {
    let buffer = Buffer.alloc(0);
    return (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        for (;;) {
            const end = buffer.indexOf('\r\n\r\n');
            if (end < 0) {
                return;
            }
            const head = buffer.subarray(0, end).toString('latin1').split('\r\n');
            const lengthLine = head.find((line) => /^content-length:/i.test(line));
            const length = lengthLine ? Number(lengthLine.split(':')[1].trim()) : 0;
            if (buffer.length < end + 4 + length) {
                return;
            }
            const raw = buffer.subarray(0, end + 4 + length);
            const body = buffer.subarray(end + 4, end + 4 + length);
            buffer = buffer.subarray(end + 4 + length);
            onMessage(head, body, raw);
        }
    };
}

export const headerOf = (head, name) =>
    head.find((line) => line.toLowerCase().startsWith(`${name.toLowerCase()}:`))?.split(':').slice(1).join(':').trim();

// ---- A recording proxy in front of the real endpoint ------------------------------------------------------

// Passes every connection through to 127.0.0.1:`target`, rewriting only the Host header's port, and records,
// per connection, the requests and the Connection header of every answer, and which side closed it first.
export async function recordingProxy(target) {
    const connections = [];
    const server = net.createServer((client) => {
        const record = { requests: 0, answers: [], closedBy: null };
        connections.push(record);
        const upstream = net.connect(target, '127.0.0.1');
        client.on('data', messageSplitter((head, body) => {
            record.requests += 1;
            const rewritten = head.map((line) => (/^host:/i.test(line) ? `Host: 127.0.0.1:${target}` : line));
            upstream.write(Buffer.concat([Buffer.from(rewritten.join('\r\n') + '\r\n\r\n', 'latin1'), body]));
        }));
        upstream.on('data', (chunk) => client.write(chunk));
        upstream.on('data', messageSplitter((head) => record.answers.push((headerOf(head, 'Connection') ?? '').toLowerCase())));
        const closed = (side) => () => {
            record.closedBy ??= side;
            client.end();
            upstream.end();
        };
        upstream.on('end', closed('endpoint'));
        client.on('end', closed('library'));
        upstream.on('error', closed('endpoint'));
        client.on('error', closed('library'));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        port: server.address().port,
        connections,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}

// ---- Endpoints of our own ------------------------------------------------------------------------------

const statusDocument = (adapter) => ({
    product: 'PELTO VARAREV',
    connector_version: '0.1.0-alpha.10',
    protocol_version: 1,
    adapter_id: adapter,
    game_slug: adapter === 'repo_pc_v1' ? 'repo' : 'among-us',
    session_expires_at: new Date(Date.now() + 3600e3).toISOString(),
    accepted_packets: 0,
    published_packets: 0,
    room_snapshot_supported: adapter !== 'repo_pc_v1',
    lobby_supported: adapter !== 'repo_pc_v1',
    game_linked: false,
    status: 'ゲーム情報未受信',
});

function answerBytes(status, body, connection) {
    const text = JSON.stringify(body);
    return Buffer.from(
        `HTTP/1.1 ${status} ${status === 200 ? 'OK' : 'Accepted'}\r\nContent-Type: application/json; charset=utf-8\r\n` +
            `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: ${connection}\r\n\r\n${text}`,
    );
}

// An endpoint that answers as the real one does, with the connection behaviour of `behaviour`:
//   keep: answers say keep-alive and the connection stays (else they say close and it closes);
//   quietCloseAfterMs: the connection is closed that long after each answer, without a word (an idle limit);
//   perConnection: the answer to the n-th request of a connection says close;
//   dropPost: the n-th POST (from 1) is read whole, then its connection is cut without an answer;
//   silent: nothing is ever answered; trickle: an answer comes one byte every 1.5 s.
// Records the connections and every request with its parsed body.
export async function ownEndpoint(adapter, behaviour = {}) {
    const requests = [];
    const sockets = new Set();
    let connections = 0;
    let posts = 0;
    const server = net.createServer((socket) => {
        const connection = ++connections;
        let onThis = 0;
        let quietClose = null;
        sockets.add(socket);
        socket.on('close', () => sockets.delete(socket));
        socket.on('error', () => {});
        socket.on('data', messageSplitter((head, body) => {
            clearTimeout(quietClose);
            const [method, path] = head[0].split(' ');
            const request = { connection, method, path, body: body.length ? JSON.parse(body.toString('utf8')) : null };
            requests.push(request);
            onThis += 1;
            if (behaviour.silent) {
                return;
            }
            if (method === 'POST' && ++posts === behaviour.dropPost) {
                socket.destroy();
                return;
            }
            const keep = behaviour.keep && onThis !== behaviour.perConnection;
            const answer =
                method === 'GET'
                    ? answerBytes(200, statusDocument(adapter), keep ? 'keep-alive' : 'close')
                    : answerBytes(202, { accepted: true, sequence: request.body.sequence }, keep ? 'keep-alive' : 'close');
            if (behaviour.trickle) {
                let i = 0;
                const drip = setInterval(() => {
                    if (socket.destroyed || i >= answer.length) {
                        clearInterval(drip);
                        return;
                    }
                    socket.write(answer.subarray(i, ++i));
                }, 1500);
                socket.on('close', () => clearInterval(drip));
                return;
            }
            socket.write(answer);
            if (!keep) {
                socket.end();
            } else if (behaviour.quietCloseAfterMs) {
                quietClose = setTimeout(() => socket.end(), behaviour.quietCloseAfterMs);
            }
        }));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        port: server.address().port,
        requests,
        connections: () => connections,
        async close() {
            for (const socket of sockets) {
                socket.destroy();
            }
            await new Promise((resolve) => server.close(resolve));
        },
    };
}
