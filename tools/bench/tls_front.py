#!/usr/bin/python3
"""A TLS front for the development backend, for scripts/bench-footprint's TLS runs: takes TLS on HOST:PORT with
CERTIFICATE and KEY and passes the bytes on, both ways, to the backend on 127.0.0.1:BACKEND_PORT. Runs as a
process of its own, so that its CPU time is not the program's.

    tls_front.py HOST PORT BACKEND_PORT CERTIFICATE KEY
"""

import asyncio
import ssl
import sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    host, port, backend, certificate, key = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, key)

    async def serve(reader, writer):
        try:
            back_reader, back_writer = await asyncio.open_connection("127.0.0.1", backend)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, back_writer), pipe(back_reader, writer))

    server = await asyncio.start_server(serve, host, port, ssl=context)
    print(f"listening on {host} port {port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
