/// <reference types="node" />
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { fetchJson, LanguageLoader, pollPeriodMs, startPoller } from '../../src/lib/pipeline';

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

describe('LanguageLoader', () => {
  /** A loader whose requests the test answers one by one. */
  function loader() {
    const open: { base: string; answer: (v: string[] | null) => void }[] = [];
    const asked: string[] = [];
    const applied: string[][] = [];
    const l = new LanguageLoader<string[]>(
      (base) => {
        asked.push(base);
        return new Promise((answer) => open.push({ base, answer }));
      },
      (v) => applied.push(v),
    );
    const answer = async (i: number, v: string[] | null) => {
      open[i]!.answer(v);
      await new Promise((r) => setTimeout(r, 0));
    };
    return { l, asked, applied, answer };
  }

  it('asks again after each good status reply until an answer came, one request at a time', async () => {
    const { l, asked, applied, answer } = loader();
    l.setBase('http://a');
    expect(asked).toEqual(['http://a']);
    l.statusAnswered(); // still in flight: no second request
    expect(asked).toHaveLength(1);
    await answer(0, null); // the pipeline is down
    expect(asked).toHaveLength(1); // a failure alone does not ask again
    l.statusAnswered();
    l.statusAnswered();
    expect(asked).toEqual(['http://a', 'http://a']);
    await answer(1, null);
    l.statusAnswered();
    expect(asked).toHaveLength(3);
    await answer(2, ['de', 'en']);
    expect(applied).toEqual([['de', 'en']]);
    l.statusAnswered();
    l.setBase('http://a');
    expect(asked).toHaveLength(3); // answered once: only a new address asks again
  });

  it('takes an empty list as the answer', async () => {
    const { l, asked, applied, answer } = loader();
    l.setBase('http://a');
    await answer(0, []);
    l.statusAnswered();
    expect(asked).toHaveLength(1);
    expect(applied).toEqual([[]]);
  });

  it('drops a reply for an address it has left, and it does not end the new one\'s request', async () => {
    const { l, asked, applied, answer } = loader();
    l.setBase('http://a');
    l.setBase('http://b');
    expect(asked).toEqual(['http://a', 'http://b']);
    await answer(0, ['alt']);
    expect(applied).toEqual([]);
    l.statusAnswered(); // b's request is still open
    expect(asked).toHaveLength(2);
    await answer(1, ['de']);
    expect(applied).toEqual([['de']]);

    l.setBase('http://a'); // back to an earlier address: asked anew, its earlier answer counts for nothing
    expect(asked).toEqual(['http://a', 'http://b', 'http://a']);
    await answer(2, null);
    l.statusAnswered();
    expect(asked).toHaveLength(4);
  });

  it('drops every reply after stop and asks no more', async () => {
    const { l, asked, applied, answer } = loader();
    l.setBase('http://a');
    l.stop();
    await answer(0, ['de']);
    l.statusAnswered();
    expect(applied).toEqual([]);
    expect(asked).toHaveLength(1);
  });
});
