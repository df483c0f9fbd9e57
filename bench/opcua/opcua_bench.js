#!/usr/bin/env node
'use strict';
// Figures of the OPC UA gateway (not a test; `make bench` runs it):
//   node bench/opcua/opcua_bench.js BUILD_FOLDER
// Each figure runs its own private dbus-daemon, the benchmark server (opcua_bench_server: the OPC
// server framework on D-Bus with 10,000 R8 items changing on a fixed period) and the gateway on a
// free port of loopback, with node-opcua's client:
//   (1) values per second delivered to one OPC UA subscription ÷ values per second delivered to
//       a D-Bus subscription of the same items, both running at once (goal ≥ 0.5);
//   (2) 10,000 monitored items at 1 s sampling, values changing every second: the gateway's CPU
//       (share of one core) and memory (goal < 25 %, < 300 MB);
//   (3) a write to the server's item → the OPC UA notification of the new value, against the
//       sampling interval (goal: within the sampling interval + 50 ms).
// Real time: about 3 minutes.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { createRequire } = require('node:module');

const REPO = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.argv[2] || path.join(REPO, 'build'));
const req = createRequire(path.join(REPO, 'tools', 'opcua', 'package.json'));
const {
    OPCUAClient, OPCUACertificateManager, AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItemGroup,
    ClientMonitoredItem,
} = req('node-opcua');
const { DaClient } = require(path.join(REPO, 'tools', 'opcua', 'lib', 'daClient.js'));
const { Variant: DBusVariant } = req('dbus-next');

const SERVER = path.join(BUILD, 'bench', 'opcua', 'opcua_bench_server');
const GATEWAY = path.join(BUILD, 'tools', 'opcua', 'tav847-opcua');
const ITEMS = 10000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

function start(file, args, env) {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    child.done = new Promise((resolve) => child.once('exit', () => { children.delete(child); resolve(); }));
    return child;
}

async function stop(child) {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 10000);
    await child.done;
    clearTimeout(t);
}

async function until(what, probe, ms = 60000) {
    const deadline = Date.now() + ms;
    while (!(await probe())) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    });
}

const itemIds = (n) => Array.from({ length: n }, (_, k) => `B${Math.floor(k / 1000)}.v${k % 1000}`);

// dbus-daemon, the benchmark server with values changing every changeMs, the gateway.
async function world(changeMs) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tav847-opcua-bench-'));
    const env = { ...process.env, TAV847_APPDATA: dir, XDG_RUNTIME_DIR: dir };
    const started = [];
    const end = async () => {
        for (const child of started.reverse()) await stop(child);
        fs.rmSync(dir, { recursive: true, force: true });
    };
    try {
        fs.writeFileSync(path.join(dir, 'bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`);
        const bus = start('/usr/bin/dbus-daemon', [`--config-file=${path.join(dir, 'bus.conf')}`, '--print-address', '--nofork'], env);
        started.push(bus);
        await until('dbus-daemon', () => /^unix:\S+\n/m.test(bus.output), 10000);
        env.DBUS_SESSION_BUS_ADDRESS = /^(unix:\S+)\n/m.exec(bus.output)[1];
        const server = start(SERVER, ['serve', '--items', String(ITEMS), '--change-ms', String(changeMs)], env);
        started.push(server);
        await until('the benchmark server', () => server.output.includes('serving'), 10000);
        const port = await freePort();
        const gateway = start(GATEWAY, ['--port', String(port), '--rebrowse', '0'], env);
        started.push(gateway);
        await until('the gateway', () => /connected to /.test(gateway.output), 120000)
            .catch((e) => { throw new Error(`${e.message}:\n${gateway.output}`); });
        const pki = path.join(dir, 'client');
        const clientCertificateManager = new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
        await clientCertificateManager.initialize();
        const client = OPCUAClient.create({ clientCertificateManager, endpointMustExist: false, requestedSessionTimeout: 600000 });
        await client.connect(`opc.tcp://127.0.0.1:${port}`);
        const session = await client.createSession();
        return {
            env, gateway, server, session,
            async close() {
                await session.close().catch(() => {});
                await client.disconnect().catch(() => {});
                await end();
            },
        };
    } catch (e) {
        await end();
        throw e;
    }
}

async function subscribe(session, ids, samplingInterval, publishingInterval) {
    const subscription = ClientSubscription.create(session, { requestedPublishingInterval: publishingInterval,
        requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 6000, publishingEnabled: true, maxNotificationsPerPublish: 0 });
    await new Promise((r) => subscription.once('started', r));
    const counter = { values: 0, first: new Set() };
    const group = ClientMonitoredItemGroup.create(subscription,
        ids.map((id) => ({ nodeId: `ns=1;s=${id}`, attributeId: AttributeIds.Value })),
        { samplingInterval, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
    group.on('changed', (item) => {
        counter.values += 1;
        counter.first.add(item);
    });
    await new Promise((r, j) => { group.once('initialized', r); group.once('err', j); });
    return { subscription, counter };
}

// utime + stime in seconds, and the resident and peak memory in MB, of a process.
function usage(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cpu = (Number(fields[11]) + Number(fields[12])) / 100; // clock ticks of 10 ms
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]);
    return { cpu, rssMB: kb('VmRSS') / 1024, peakMB: kb('VmHWM') / 1024 };
}

async function figureThroughput() {
    const changeMs = Number(process.env.OPCUA_BENCH_CHANGE_MS || 100);
    const rate = changeMs;
    const n = Number(process.env.OPCUA_BENCH_ITEMS || ITEMS);
    const w = await world(changeMs);
    try {
        const ua = await subscribe(w.session, itemIds(n), rate, 100);
        await until('every item\'s first value', () => ua.counter.first.size === n);
        const seconds = 20;
        const da = start(SERVER, ['count', '--rate', String(rate), '--seconds', String(seconds), ...itemIds(n)], w.env);
        // Both count over the same window: the D-Bus subscriber from its first callback.
        await until('the D-Bus subscriber', () => da.output.length > 0 || da.exitCode !== null, 5000).catch(() => {});
        await sleep(1000);
        const uaFrom = ua.counter.values;
        const t0 = process.hrtime.bigint();
        const cpu0 = [usage(w.gateway.pid).cpu, usage(w.server.pid).cpu, usage(process.pid).cpu];
        await da.done;
        const cpu1 = [usage(w.gateway.pid).cpu, usage(w.server.pid).cpu, usage(process.pid).cpu];
        const uaSeconds = Number(process.hrtime.bigint() - t0) / 1e9;
        const uaRate = (ua.counter.values - uaFrom) / uaSeconds;
        const m = /^(\d+) ([\d.]+)$/m.exec(da.output);
        if (!m) throw new Error(`the D-Bus subscriber failed: ${da.output}`);
        const daRate = Number(m[1]) / Number(m[2]);
        console.log(`(1) ${n} items changing every ${changeMs} ms, both subscriptions at ${rate} ms, for ${seconds} s:`);
        console.log(`    OPC UA subscription ${uaRate.toFixed(0)} values/s, D-Bus subscription ${daRate.toFixed(0)} values/s`);
        console.log(`    ratio ${(uaRate / daRate).toFixed(2)} (goal >= 0.5)`);
        const share = (k) => `${(100 * (cpu1[k] - cpu0[k]) / uaSeconds).toFixed(0)} %`;
        console.log(`    CPU meanwhile: gateway ${share(0)}, server ${share(1)}, OPC UA client ${share(2)} (2 cores: 200 %)`);
        await ua.subscription.terminate();
    } finally {
        await w.close();
    }
}

async function figureResources() {
    const w = await world(1000);
    try {
        const ua = await subscribe(w.session, itemIds(ITEMS), 1000, 1000);
        await until('every item\'s first value', () => ua.counter.first.size === ITEMS);
        await sleep(3000);
        const seconds = 30;
        const a = usage(w.gateway.pid);
        const v0 = ua.counter.values;
        const t0 = Date.now();
        await sleep(seconds * 1000);
        const b = usage(w.gateway.pid);
        const elapsed = (Date.now() - t0) / 1000;
        console.log(`(2) ${ITEMS} monitored items at 1 s sampling, values changing every second, for ${seconds} s:`);
        console.log(`    ${((ua.counter.values - v0) / elapsed).toFixed(0)} values/s delivered`);
        console.log(`    gateway CPU ${(100 * (b.cpu - a.cpu) / elapsed).toFixed(1)} % of a core (goal < 25 %), ` +
            `memory ${b.rssMB.toFixed(0)} MB resident, ${b.peakMB.toFixed(0)} MB at most (goal < 300 MB)`);
        await ua.subscription.terminate();
    } finally {
        await w.close();
    }
}

async function figureLatency() {
    const w = await world(1000);
    const da = await DaClient.open({ address: w.env.DBUS_SESSION_BUS_ADDRESS });
    try {
        await da.connect('TAV847_OPCServer.DA2.1');
        const group = await da.addGroup('writer', false, 1000, 1);
        const [item] = await da.addItems(group, [{ itemId: 'W.w0', clientHandle: 1 }]);
        const results = {};
        for (const samplingInterval of [250, 1000]) {
            const subscription = ClientSubscription.create(w.session, { requestedPublishingInterval: 50,
                requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 6000, publishingEnabled: true });
            await new Promise((r) => subscription.once('started', r));
            const mi = ClientMonitoredItem.create(subscription, { nodeId: 'ns=1;s=W.w0', attributeId: AttributeIds.Value },
                { samplingInterval, queueSize: 10 }, TimestampsToReturn.Both);
            const arrived = new Map();
            mi.on('changed', (dv) => arrived.set(dv.value.value, process.hrtime.bigint()));
            await new Promise((r) => mi.once('initialized', r));
            await sleep(1500);
            const latencies = [];
            for (let k = 1; k <= 30; ++k) {
                const value = samplingInterval * 1000 + k;
                // At a random phase of the server's group period.
                await sleep(200 + Math.random() * samplingInterval);
                const t0 = process.hrtime.bigint();
                await da.syncWrite(group, [item.serverHandle], [new DBusVariant('d', value)]);
                await until(`notification of ${value}`, () => arrived.has(value), 10000);
                latencies.push(Number(arrived.get(value) - t0) / 1e6);
            }
            await subscription.terminate();
            latencies.sort((x, y) => x - y);
            const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
            results[samplingInterval] = { p50: pick(0.5), p95: pick(0.95), max: latencies[latencies.length - 1] };
        }
        console.log('(3) write in the server -> OPC UA notification (publishing interval 50 ms, 30 writes each):');
        for (const [s, r] of Object.entries(results)) {
            console.log(`    sampling ${s} ms: median ${r.p50.toFixed(0)} ms, 95 % ${r.p95.toFixed(0)} ms, max ${r.max.toFixed(0)} ms ` +
                `(goal: within ${Number(s) + 50} ms)`);
        }
    } finally {
        da.close();
        await w.close();
    }
}

async function main() {
    for (const f of [SERVER, GATEWAY]) if (!fs.existsSync(f)) throw new Error(`${f} is missing: build it first`);
    const which = process.argv[3] || 'all';
    if (which === 'all' || which === 'throughput') await figureThroughput();
    if (which === 'all' || which === 'resources') await figureResources();
    if (which === 'all' || which === 'latency') await figureLatency();
}

main().then(() => process.exit(0), (e) => {
    console.error(`opcua_bench: ${e.stack || e.message}`);
    process.exit(1);
});
