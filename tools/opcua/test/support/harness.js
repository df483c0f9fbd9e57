'use strict';
// The world of an end-to-end test: simulated instruments on a pseudo-terminal, a data folder
// prepared for them, a private dbus-daemon (with an activation folder) in a temporary folder,
// the server registered for activation and started headless, and the gateway on a free port of
// loopback. Everything it starts is ended by stop(), also when a test failed; a process that
// outlives it is killed when the test process exits.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');

const BUILD = process.env.TAV847_BUILD || path.resolve(__dirname, '..', '..', '..', '..', 'build');
const PROGRAMS = {
    gateway: path.join(BUILD, 'tools', 'opcua', 'tav847-opcua'),
    server: path.join(BUILD, 'app', 'TAV847'),
    opc: path.join(BUILD, 'tools', 'opc', 'tav847-opc'),
    sim: path.join(BUILD, 'tools', 'sim', 'tav847-sim'),
    setup: path.join(BUILD, 'tools', 'demo', 'tav847-demo-setup'),
};
const DEFAULT_INSTRUMENTS = ['ТАВ-913.M:7', 'ТАВ-914.R:12'];

const live = new Set();
process.on('exit', () => { for (const child of live) { try { child.kill('SIGKILL'); } catch { /* gone */ } } });

// Polls `probe` (sync or async; a truthy result ends the wait) every `everyMs` until `timeoutMs`.
async function waitFor(what, probe, { timeoutMs = 20000, everyMs = 100 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            last = await probe();
            if (last) return last;
        } catch (e) {
            last = e;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}${last instanceof Error ? ` (last error: ${last.message})` : ''}`);
        }
        await new Promise((r) => setTimeout(r, everyMs));
    }
}

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

class Child {
    constructor(name, file, args, options) {
        this.name = name;
        this.output = '';
        this.proc = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
        live.add(this.proc);
        const keep = (d) => {
            this.output += d.toString();
            if (this.output.length > 1 << 20) this.output = this.output.slice(-(1 << 19));
        };
        this.proc.stdout.on('data', keep);
        this.proc.stderr.on('data', keep);
        this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => {
            live.delete(this.proc);
            this.result = { code, signal, at: new Date().toISOString() };
            resolve(this.result);
        }));
    }

    get pid() { return this.proc.pid; }

    get running() { return this.proc.exitCode === null && this.proc.signalCode === null; }

    signal(sig) {
        if (this.running) this.proc.kill(sig);
    }

    // SIGTERM, then SIGKILL when it has not ended within `graceMs`.
    async stop(graceMs = 10000) {
        if (!this.running) return this.exited;
        this.proc.kill('SIGTERM');
        const timer = setTimeout(() => this.signal('SIGKILL'), graceMs);
        const result = await this.exited;
        clearTimeout(timer);
        return result;
    }
}

class World {
    constructor({ instruments = DEFAULT_INSTRUMENTS } = {}) {
        this.instruments = instruments;
        this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tav847-opcua-test-'));
        this.children = [];
        this.env = {
            ...process.env,
            TAV847_APPDATA: this.dir,
            XDG_RUNTIME_DIR: path.join(this.dir, 'run'),
            TAV847_REGISTRY: path.join(this.dir, 'registry'),
            TAV847_DBUS_SERVICES: path.join(this.dir, 'services'),
            XDG_CONFIG_HOME: path.join(this.dir, 'config'),
            DISPLAY: '',
            WAYLAND_DISPLAY: '',
            QT_QPA_PLATFORM: 'offscreen',
        };
        fs.mkdirSync(this.env.XDG_RUNTIME_DIR, { mode: 0o700 });
        fs.mkdirSync(this.env.TAV847_DBUS_SERVICES);
        this.line = path.join(this.dir, 'line');
    }

    spawn(name, file, args, options = {}) {
        const child = new Child(name, file, args, { env: this.env, ...options });
        this.children.push(child);
        return child;
    }

    // Runs a program with `input` on its standard input: { code, stdout, stderr }.
    runWithInput(file, args, input, timeoutMs = 60000) {
        return new Promise((resolve, reject) => {
            const child = spawn(file, args, { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
            let stdout = '';
            let stderr = '';
            child.stdout.on('data', (d) => { stdout += d; });
            child.stderr.on('data', (d) => { stderr += d; });
            const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
            child.once('error', reject);
            child.once('exit', (code) => {
                clearTimeout(timer);
                resolve({ code, stdout, stderr });
            });
            child.stdin.end(input);
        });
    }

    run(file, args, options = {}) {
        return promisify(execFile)(file, args, { env: this.env, timeout: 60000, maxBuffer: 16 << 20, ...options });
    }

    // The whole world up to a connected gateway.
    async start({ gatewayArgs = [] } = {}) {
        for (const [name, file] of Object.entries(PROGRAMS)) {
            if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the ${name} first (cmake --build build)`);
        }
        this.sim = this.spawn('simulator', PROGRAMS.sim,
            ['--link', this.line, ...this.simInstruments().flatMap((i) => ['--instrument', i])]);
        await waitFor('the simulator\'s line', () => fs.existsSync(this.line), { timeoutMs: 10000, everyMs: 50 });
        await this.setup(this.instruments);
        await this.startBus();
        await this.run(PROGRAMS.server, ['-RegServer']);
        await this.startServer();
        await this.startGateway(gatewayArgs);
    }

    // Every instrument any test of the file may configure.
    simInstruments() {
        return [...new Set([...this.instruments, 'ТАВ-913.M:3'])];
    }

    async setup(instruments) {
        await this.run(PROGRAMS.setup, ['--data', this.dir, '--port', this.line,
            ...instruments.map((i) => { const [model, n] = i.split(':'); return `${n}:${model}`; })]);
    }

    async startBus() {
        const conf = path.join(this.dir, 'bus.conf');
        fs.writeFileSync(conf, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${this.dir}</listen>
<servicedir>${this.env.TAV847_DBUS_SERVICES}</servicedir><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`);
        this.bus = this.spawn('dbus-daemon', '/usr/bin/dbus-daemon', [`--config-file=${conf}`, '--print-address', '--nofork']);
        const address = await waitFor('the address of dbus-daemon', () => {
            const m = /^(unix:\S+)\n/m.exec(this.bus.output);
            return m && m[1];
        }, { timeoutMs: 10000, everyMs: 20 });
        this.env.DBUS_SESSION_BUS_ADDRESS = address;
    }

    async startServer() {
        this.server = this.spawn('server', PROGRAMS.server, ['--headless']);
        // Its name first: a client's call before would have the bus start a second server.
        await waitFor('the server\'s name on the bus', async () => {
            if (!this.server.running) throw new Error(`the server ended: ${JSON.stringify(this.server.result)}\n${this.server.output}`);
            return (await this.serverPid()) === this.server.pid;
        }, { timeoutMs: 30000, everyMs: 100 });
        await waitFor('the server\'s items', async () => (await this.opcBrowse()).length > 0, { timeoutMs: 30000, everyMs: 200 });
    }

    async startGateway(args = []) {
        this.port = await freePort();
        this.gateway = this.spawn('gateway', PROGRAMS.gateway, ['--port', String(this.port), ...args]);
        await waitFor('the gateway connected to the server', () => {
            if (!this.gateway.running) throw new Error(`the gateway ended:\n${this.gateway.output}`);
            return /connected to /.test(this.gateway.output);
        }, { timeoutMs: 30000 });
        this.endpoint = `opc.tcp://127.0.0.1:${this.port}`;
    }

    // tav847-opc browse: every item ID.
    async opcBrowse() {
        const { stdout } = await this.run(PROGRAMS.opc, ['browse']);
        return stdout.split('\n').filter(Boolean);
    }

    // tav847-opc read --device --json: item ID -> { value, quality, timestamp }
    async opcRead(ids) {
        const { stdout } = await this.run(PROGRAMS.opc, ['--json', 'read', '--device', ...ids]).catch((e) => e);
        return new Map(stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).map((r) => [r.item, r]));
    }

    // The process of the server that owns the bus name now (started by us or by activation).
    async serverPid() {
        const { stdout } = await this.run('/usr/bin/dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
            '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID',
            'string:org.tav847.OPC.TAV847_OPCServer.DA2._1']).catch(() => ({ stdout: '' }));
        const m = /uint32 (\d+)/.exec(stdout);
        return m ? Number(m[1]) : 0;
    }

    // Ends the server that runs now and waits until its process is gone.
    async stopServer() {
        const pid = await this.serverPid();
        if (!pid) throw new Error('no server on the bus');
        if (this.server && this.server.pid === pid) {
            await this.server.stop();
            return;
        }
        process.kill(pid, 'SIGTERM');
        await waitFor(`server process ${pid} to end`, () => { try { process.kill(pid, 0); return false; } catch { return true; } });
    }

    // Keeps the bus from starting the server (true) or lets it again (false).
    hideActivation(hidden) {
        const dir = this.env.TAV847_DBUS_SERVICES;
        const aside = path.join(this.dir, 'services-aside');
        const [from, to] = hidden ? [dir, aside] : [aside, dir];
        fs.mkdirSync(to, { recursive: true });
        for (const f of fs.readdirSync(from)) fs.renameSync(path.join(from, f), path.join(to, f));
    }

    logs() {
        return this.children.map((c) => `--- ${c.name} (pid ${c.pid}${c.result ? `, ended ${JSON.stringify(c.result)}` : ''}):\n${c.output.slice(-4000)}`).join('\n');
    }

    async stop() {
        const activated = await this.serverPid();
        if (this.gateway) await this.gateway.stop();
        if (activated && (!this.server || activated !== this.server.pid)) {
            try { process.kill(activated, 'SIGTERM'); } catch { /* gone */ }
            await waitFor('the activated server to end', () => { try { process.kill(activated, 0); return false; } catch { return true; } },
                { timeoutMs: 15000 }).catch(() => { try { process.kill(activated, 'SIGKILL'); } catch { /* gone */ } });
        }
        for (const c of [...this.children].reverse()) {
            c.signal('SIGCONT'); // a stopped process would not see SIGTERM
            if (c.running) await c.stop();
        }
        fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

module.exports = { World, waitFor, freePort, PROGRAMS, BUILD };
