// The bridge harness as the tests use it: started on a free port, real HTTP requests to it, and the kit's
// two documents (the guide and the OpenAPI description) read from the source tree.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { parse as parseYaml } from 'yaml';

export const harnessBinary = process.env.PELTO_BRIDGE_HARNESS;
export const sourceDir = process.env.PELTO_SOURCE_DIR;
if (!harnessBinary || !sourceDir) {
    throw new Error('PELTO_BRIDGE_HARNESS and PELTO_SOURCE_DIR must be set (run.sh sets them)');
}

export const guideText = readFileSync(path.join(sourceDir, 'docs/adapter-protocol.md'), 'utf8');
export const openApi = parseYaml(readFileSync(path.join(sourceDir, 'sdk/openapi.yaml'), 'utf8'));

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
        await new Promise((resolve) => setTimeout(resolve, 25));
    }
}

// Starts a harness with `args` (and `env` on top of this process's) on a free port. Resolves once it
// listens; `stop()` ends it and resolves when it has exited.
export async function startHarness(args = [], env = {}) {
    const child = spawn(harnessBinary, ['--port', '0', ...args], {
        env: { ...process.env, ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let exited = null;
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exited = { code, signal }))));
    const port = await waitFor('the harness to listen', () => {
        if (exited) {
            throw new Error(`harness ${args.join(' ')} exited (${JSON.stringify(exited)}): ${stderr}`);
        }
        const match = /^listening http:\/\/127\.0\.0\.1:(\d+)$/m.exec(stdout);
        return match && Number(match[1]);
    });
    return {
        port,
        backendCalls: () => stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)),
        async stop() {
            if (!exited) {
                child.kill('SIGTERM');
            }
            await exit;
        },
    };
}

// One HTTP request with node's client on a connection of its own. Headers given as null are left out.
export function request(port, { method = 'GET', path: target = '/v1/status', headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
        const payload =
            body === undefined || Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
        const sent = { Host: `127.0.0.1:${port}`, 'Content-Type': 'application/json', ...headers };
        for (const name of Object.keys(sent)) {
            if (sent[name] === null) {
                delete sent[name];
            }
        }
        if (payload) {
            sent['Content-Length'] = payload.length;
        }
        const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: sent, agent: false }, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => resolve(answer(res.statusCode, res.headers, Buffer.concat(chunks).toString('utf8'))));
            res.on('error', reject);
        });
        req.on('error', reject);
        req.end(payload);
    });
}

// Raw bytes on a fresh connection; resolves with the answer once the server closes the connection
// (`continued` tells whether a 100 Continue came first). `pauseMs` waits between the pieces of `parts`.
export function rawRequest(port, parts, pauseMs = 0) {
    return new Promise((resolve, reject) => {
        const socket = net.connect(port, '127.0.0.1');
        const received = [];
        socket.on('data', (chunk) => received.push(chunk));
        socket.on('error', reject);
        socket.on('close', () => {
            const all = Buffer.concat(received).toString('utf8');
            const interim = 'HTTP/1.1 100 Continue\r\n\r\n';
            const continued = all.startsWith(interim);
            const text = continued ? all.slice(interim.length) : all;
            const match = /^HTTP\/1\.1 (\d{3}) [^\r]*\r\n([\s\S]*?)\r\n\r\n([\s\S]*)$/.exec(text);
            if (!match) {
                reject(new Error(`not an HTTP answer: ${JSON.stringify(text)}`));
                return;
            }
            const headers = {};
            for (const line of match[2].split('\r\n')) {
                const colon = line.indexOf(':');
                headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
            }
            resolve({ ...answer(Number(match[1]), headers, match[3]), continued, raw: text });
        });
        socket.on('connect', async () => {
            for (const [i, part] of parts.entries()) {
                if (i > 0 && pauseMs) {
                    await new Promise((r) => setTimeout(r, pauseMs));
                }
                socket.write(part);
            }
        });
    });
}

// A connection of our own that stays open: requests are written as raw text, answers read one at a time (a
// 100 Continue before an answer is passed over), and its end is seen.
export function rawConnection(port) {
    const socket = net.connect(port, '127.0.0.1');
    let buffer = Buffer.alloc(0);
    let ended = false;
    const closed = new Promise((resolve) => socket.on('close', () => resolve((ended = true))));
    socket.on('data', (chunk) => (buffer = Buffer.concat([buffer, chunk])));
    socket.on('error', () => {});
    // The next whole answer in the buffer, taken out of it; null while none is whole.
    const take = () => {
        for (;;) {
            const end = buffer.indexOf('\r\n\r\n');
            if (end < 0) {
                return null;
            }
            const head = buffer.subarray(0, end).toString('latin1');
            const match = /^HTTP\/1\.[01] (\d{3})[^\r]*/.exec(head);
            if (!match) {
                throw new Error(`not an HTTP answer: ${JSON.stringify(buffer.toString('latin1'))}`);
            }
            const headers = {};
            for (const line of head.split('\r\n').slice(1)) {
                const colon = line.indexOf(':');
                headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
            }
            if (match[1] === '100') {
                buffer = buffer.subarray(end + 4);
                continue;
            }
            const length = Number(headers['content-length'] ?? 0);
            if (buffer.length < end + 4 + length) {
                return null;
            }
            const text = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
            buffer = buffer.subarray(end + 4 + length);
            return answer(Number(match[1]), headers, text);
        }
    };
    return {
        write: (text) => socket.write(text),
        // The next answer, or null when the connection ended before one came. Woken by the socket, not by a
        // timer: the tests send thousands of requests on one connection.
        async next(limitMs = 20000) {
            const deadline = Date.now() + limitMs;
            for (;;) {
                const whole = take();
                if (whole) {
                    return whole;
                }
                if (ended) {
                    return null;
                }
                await new Promise((resolve, reject) => {
                    const done = () => {
                        clearTimeout(timer);
                        socket.off('data', done);
                        socket.off('close', done);
                        resolve();
                    };
                    const timer = setTimeout(() => {
                        done();
                        reject(new Error(`gave up waiting for an answer: ${JSON.stringify(buffer.toString('latin1'))}`));
                    }, Math.max(0, deadline - Date.now()));
                    socket.on('data', done);
                    socket.on('close', done);
                });
            }
        },
        closed,
        isClosed: () => ended,
        destroy: () => socket.destroy(),
    };
}

function answer(status, headers, text) {
    let json;
    try {
        json = JSON.parse(text);
    } catch {
        json = undefined;
    }
    return { status, headers, text, json };
}

// ---- Packets ------------------------------------------------------------------------------------------

// Sequences as an adapter should make them: the Unix time in milliseconds, one more per packet.
let lastSequence = Date.now();
export const nextSequence = () => ++lastSequence;

export const isoTime = (offsetMs = 0) => new Date(Date.now() + offsetMs).toISOString();

export const sessions = {
    among_us_pc_v1: 'among-us',
    repo_pc_v1: 'repo',
};

// A valid position packet for `adapter`, captured now, with `changes` on top (a value of undefined
// removes the key).
export function positionPacket(adapter, changes = {}) {
    return withChanges(
        {
            protocol_version: 1,
            adapter_id: adapter,
            game_slug: sessions[adapter],
            captured_at: isoTime(),
            position: { x: 12.5, y: -3.25, z: 0.5 },
            facing_radians: 1.5707963267948966,
            sequence: nextSequence(),
            life_state: 'alive',
            link_state: 'connected',
        },
        changes,
    );
}

export function roomPlayer(id, changes = {}) {
    return withChanges(
        {
            game_player_id: id,
            display_name: `Player ${id}`,
            position: { x: 1, y: 2 },
            facing_radians: 0,
            life_state: 'alive',
            link_state: 'connected',
        },
        changes,
    );
}

export function roomSnapshot(changes = {}) {
    return withChanges(
        {
            protocol_version: 1,
            adapter_id: 'among_us_pc_v1',
            game_slug: 'among-us',
            captured_at: isoTime(),
            sequence: nextSequence(),
            players: [roomPlayer('red', { is_local_player: true }), roomPlayer('blue'), roomPlayer('green')],
            lobby: { code: 'ABCDEF', region: 'Asia', instance_id: '3f2504e0-4f89-11d3-9a0c-0305e82c3301' },
        },
        changes,
    );
}

function withChanges(packet, changes) {
    const result = { ...packet, ...changes };
    for (const [key, value] of Object.entries(result)) {
        if (value === undefined) {
            delete result[key];
        }
    }
    return result;
}
