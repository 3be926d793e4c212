/// <reference types="node" />
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { fetchJson, pollPeriodMs, requestLatest, startPoller } from '../../src/lib/pipeline';

let server: Server;
let base = '';
const hanging = new Set<import('node:http').ServerResponse>();

beforeAll(async () => {
  server = createServer((req, res) => {
    const send = (status: number, body: string) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(body);
    };
    switch (req.url) {
      case '/ok': return send(200, '{"current_turn":3}');
      case '/created': return send(201, '[1,2]');
      case '/error-json': return send(500, '{}');
      case '/redirect-status': return send(304, '');
      case '/html': return send(200, '<html>oops</html>');
      case '/slow-head': hanging.add(res); return;
      case '/slow-body':
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.write('{"a":');
        hanging.add(res);
        return;
      default: return send(404, '{}');
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  for (const res of hanging) res.destroy();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

describe('fetchJson', () => {
  it.each([
    ['/ok', { current_turn: 3 }],
    ['/created', [1, 2]],
    ['/error-json', null],
    ['/missing', null],
    ['/html', null],
  ])('%s → %j', async (path, want) => {
    expect(await fetchJson(base + path, 2000)).toEqual(want);
  });

  it.each(['/slow-head', '/slow-body'])('gives up on %s after its time-out', async (path) => {
    expect(await fetchJson(base + path, 150)).toBeNull();
  });

  it('reports an unreachable service and a malformed address as null', async () => {
    expect(await fetchJson('http://127.0.0.1:1/status', 2000)).toBeNull();
    expect(await fetchJson('not a url/status', 2000)).toBeNull();
  });
});

describe('poller', () => {
  it.each([
    ['ready', 'stopped', 1500],
    ['starting', 'streaming', 1500],
    ['starting', 'polling', 5000],
    [undefined, 'stopped', 5000],
  ])('vastai %s, bridge %s → every %s ms', (v, b, want) => expect(pollPeriodMs(v, b)).toBe(want));

  it('asks at once and on each period without waiting, and drops replies after stop', async () => {
    vi.useFakeTimers();
    try {
      const pending: ((v: number | null) => void)[] = [];
      const request = vi.fn(() => new Promise<number | null>((resolve) => pending.push(resolve)));
      const applied: number[] = [];
      const stop = startPoller(request, (v) => applied.push(v), 1500);
      expect(request).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(3000);
      expect(request).toHaveBeenCalledTimes(3); // earlier requests are still open
      pending[1]!(2);
      pending[0]!(null); // a failure changes nothing
      await vi.advanceTimersByTimeAsync(0);
      expect(applied).toEqual([2]);
      stop();
      pending[2]!(3);
      await vi.advanceTimersByTimeAsync(5000);
      expect(applied).toEqual([2]);
      expect(request).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('requestLatest', () => {
  it('applies a good reply and drops one that arrives after cancel', async () => {
    const applied: string[] = [];
    let answer!: (v: string | null) => void;
    requestLatest(() => new Promise<string | null>((r) => (answer = r)), (v) => applied.push(v));
    answer('first');
    await Promise.resolve();
    await Promise.resolve();
    const cancel = requestLatest(() => new Promise<string | null>((r) => (answer = r)), (v) => applied.push(v));
    cancel();
    answer('stale');
    await new Promise((r) => setTimeout(r, 0));
    expect(applied).toEqual(['first']);
  });
});
