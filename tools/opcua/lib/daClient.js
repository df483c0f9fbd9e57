'use strict';
// A client of the OPC DA 2.0 server on D-Bus (opc/dbus/org.tav847.OPC.xml), sending each method
// with the signature the interface description gives; the server's introspection is not used.
//
// One DaClient is one bus connection and one server object of the server with the ProgID given
// to connect(). Every method resolves with the server's answer or rejects with a DaError that
// names the D-Bus error or the failed HRESULT. 'gone' is emitted once when the server
// connection that answered connect() leaves the bus (or the bus connection is lost); the objects
// of this client went with it.
const { EventEmitter } = require('node:events');
const dbus = require('dbus-next');
const { hresultText } = require('./quality');

const { Message } = dbus;
const IFACE = 'org.tav847.OPC.';
const FACTORY_PATH = '/org/tav847/OPC/ClassFactory';
const SINK_PREFIX = '/org/tav847/OPC/Sink/';
const ERROR_ENDING = 'org.tav847.OPC.Error.Ending';
const IID = {
    IOPCServer: '{39C13A4D-011E-11D0-9675-0020AFD8ADB3}',
    IOPCItemMgt: '{39C13A54-011E-11D0-9675-0020AFD8ADB3}',
    IOPCDataCallback: '{39C13A70-011E-11D0-9675-0020AFD8ADB3}',
};
const OPC_BRANCH = 1;
const OPC_LEAF = 2;
const OPC_BROWSE_UP = 1;
const OPC_BROWSE_DOWN = 2;
const OPC_BROWSE_TO = 3;
const OPC_DS_DEVICE = 2;
const NEXT_BLOCK = 1000;
const DEFAULT_TIMEOUT_MS = 15000;
// GetItemID calls sent without waiting, while one browse position is walked.
const BROWSE_WINDOW = 32;

class DaError extends Error {
    constructor(message, { dbusError, hr } = {}) {
        super(message);
        this.name = 'DaError';
        this.dbusError = dbusError;
        this.hr = hr;
    }
}

// The bus name of the server with this ProgID: "org.tav847.OPC." + its dot-separated parts,
// characters outside [A-Za-z0-9_] as "_", parts that are empty or start with a digit after "_".
function busNameForProgID(progID) {
    const parts = progID.split('.').map((p) => {
        const clean = p.replace(/[^A-Za-z0-9_]/g, '_');
        return clean === '' || /^[0-9]/.test(clean) ? '_' + clean : clean;
    });
    return 'org.tav847.OPC.' + parts.join('.');
}

function openBus({ system = false, address } = {}) {
    if (address) return dbus.sessionBus({ busAddress: address });
    if (system) return dbus.systemBus();
    if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
        throw new DaError('no session bus: DBUS_SESSION_BUS_ADDRESS is not set (use --address or --system)');
    }
    return dbus.sessionBus();
}

class DaClient extends EventEmitter {
    // Connects to the bus; rejects with a DaError when it cannot be reached.
    static open(busOptions, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
        return new Promise((resolve, reject) => {
            let bus;
            try {
                bus = openBus(busOptions);
            } catch (e) {
                reject(e instanceof DaError ? e : new DaError(`cannot reach the bus: ${e.message}`));
                return;
            }
            const fail = (e) => {
                bus.removeListener('connect', ok);
                try { bus.disconnect(); } catch { /* already closed */ }
                reject(new DaError(`cannot reach the bus: ${e.message || e}`));
            };
            const ok = () => {
                bus.removeListener('error', fail);
                resolve(new DaClient(bus, timeoutMs));
            };
            bus.once('connect', ok);
            bus.once('error', fail);
        });
    }

    constructor(bus, timeoutMs) {
        super();
        this.bus = bus;
        this.timeoutMs = timeoutMs;
        this.busName = null;
        this.serverPath = null;
        this.serverConnection = null;
        this.closed = false;
        this.isGone = false;
        this.sinks = new Map(); // sink path -> { onData }
        this.groupSinks = new Map(); // group path -> { sinkPath, cookie }
        this.nextSink = 1;
        this.onCall = (msg) => this.handleCall(msg);
        bus.addMethodHandler(this.onCall);
        this.onMessage = (msg) => this.watchMessage(msg);
        bus.on('message', this.onMessage);
        this.onBusError = (e) => this.markGone(`the bus connection was lost (${e.message || e})`);
        bus.on('error', this.onBusError);
        const stream = bus._connection && bus._connection.stream;
        if (stream) stream.once('close', () => this.markGone('the bus connection was closed'));
    }

    close() {
        if (this.closed) return;
        this.closed = true;
        this.bus.removeMethodHandler(this.onCall);
        this.bus.removeListener('message', this.onMessage);
        try { this.bus.disconnect(); } catch { /* already closed */ }
    }

    markGone(reason) {
        if (this.isGone) return;
        this.isGone = true;
        this.emit('gone', reason);
    }

    // A method of the server; resolves with the reply's body.
    async call(path, iface, member, signature, body) {
        if (this.isGone) throw new DaError('the server has left the bus');
        const msg = new Message({
            destination: this.busName, path, interface: IFACE + iface, member, signature, body,
        });
        return (await this.raw(msg)).body;
    }

    raw(msg) {
        let timer;
        const timeout = new Promise((_, reject) => {
            timer = setTimeout(() => reject(new DaError(
                `${msg.member} got no answer within ${this.timeoutMs / 1000} s`, { dbusError: 'Timeout' })), this.timeoutMs);
        });
        const reply = this.bus.call(msg).catch((e) => {
            throw new DaError(`${msg.member}: ${e.type || 'error'}: ${e.text || e.message}`, { dbusError: e.type });
        });
        return Promise.race([reply, timeout]).finally(() => clearTimeout(timer));
    }

    // A method whose first out argument is an HRESULT: rejects when it failed.
    async callOk(path, iface, member, signature, body) {
        const out = await this.call(path, iface, member, signature, body);
        if (out[0] < 0) throw new DaError(`${member} failed: ${hresultText(out[0])}`, { hr: out[0] });
        return out;
    }

    // Creates this client's server object of the server with that ProgID (bus activation starts
    // a registered server that is not running). A server that is ending is waited out for 10 s.
    async connect(progID) {
        this.busName = busNameForProgID(progID);
        let reply;
        for (let attempt = 0; ; ++attempt) {
            try {
                reply = await this.raw(new Message({
                    destination: this.busName, path: FACTORY_PATH, interface: IFACE + 'ClassFactory',
                    member: 'CreateInstance', signature: 's', body: [IID.IOPCServer],
                }));
                break;
            } catch (e) {
                if (e.dbusError !== ERROR_ENDING || attempt >= 500) {
                    if (e.dbusError === 'org.freedesktop.DBus.Error.ServiceUnknown' ||
                        e.dbusError === 'org.freedesktop.DBus.Error.NameHasNoOwner') {
                        throw new DaError(`server ${progID} is not registered or not running (${e.message})`, e);
                    }
                    throw e;
                }
                await new Promise((r) => setTimeout(r, 20));
            }
        }
        const [hr, path] = reply.body;
        if (hr < 0) throw new DaError(`CreateInstance failed: ${hresultText(hr)}`, { hr });
        this.serverPath = path;
        this.serverConnection = reply.sender;
        // A unique name is never reused: its owner changing can only mean it left the bus.
        await this.busCall('AddMatch', 's', [
            `type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='${reply.sender}'`]);
        const [has] = await this.busCall('NameHasOwner', 's', [reply.sender]);
        if (!has) this.markGone('the server left the bus');
    }

    async busCall(member, signature, body) {
        const reply = await this.raw(new Message({
            destination: 'org.freedesktop.DBus', path: '/org/freedesktop/DBus',
            interface: 'org.freedesktop.DBus', member, signature, body,
        }));
        return reply.body;
    }

    watchMessage(msg) {
        if (msg.type === 4 /* signal */ && msg.sender === 'org.freedesktop.DBus' &&
            msg.member === 'NameOwnerChanged' && msg.body && msg.body[0] === this.serverConnection &&
            msg.body[2] === '') {
            this.markGone('the server left the bus');
        }
    }

    // Data callbacks of advised groups. Only the server connection this client talks to may
    // call a sink; any other sender gets the answer a missing object gets.
    handleCall(msg) {
        const sink = this.sinks.get(msg.path);
        if (!sink) return false;
        const noReply = (msg.flags & 1) !== 0;
        const answer = (reply) => { if (!noReply) this.bus.send(reply); };
        if (msg.sender !== this.serverConnection) {
            answer(Message.newError(msg, 'org.freedesktop.DBus.Error.UnknownObject', 'no such object'));
            return true;
        }
        if (msg.member === 'OnDataChange' || msg.member === 'OnReadComplete') {
            if (msg.signature !== 'uuiiauavaqatai') {
                answer(Message.newError(msg, 'org.freedesktop.DBus.Error.InvalidArgs', msg.member));
                return true;
            }
            answer(Message.newMethodReturn(msg, 'i', [0]));
            if (msg.member === 'OnDataChange') {
                const [transaction, group, , , handles, values, qualities, stamps, errors] = msg.body;
                try {
                    sink.onData({ transaction, group, handles, values, qualities, stamps, errors });
                } catch (e) {
                    this.emit('error', e);
                }
            }
            return true;
        }
        if (msg.member === 'OnWriteComplete' || msg.member === 'OnCancelComplete') {
            answer(Message.newMethodReturn(msg, 'i', [0]));
            return true;
        }
        answer(Message.newError(msg, 'org.freedesktop.DBus.Error.UnknownMethod', msg.member || ''));
        return true;
    }

    // Every branch and item of the address space, walking it with the browse interface:
    // { branches: [{ itemId, name, parent }], items: [{ itemId, name, parent }] }, parent being
    // the branch's item ID ('' at the root). Names seen before at the same place reuse the item
    // ID found then (`known`: a map kept by the caller between walks).
    async browseAll(known = new Map()) {
        const S = 'IOPCBrowseServerAddressSpace';
        const branches = [];
        const items = [];
        const names = async (type) => {
            const [hr, path] = await this.call(this.serverPath, S, 'BrowseOPCItemIDs', 'usqu', [type, '', 0, 0]);
            if (hr < 0) throw new DaError(`BrowseOPCItemIDs failed: ${hresultText(hr)}`, { hr });
            return path === '/' ? [] : this.readStrings(path);
        };
        const move = (direction, name) =>
            this.callOk(this.serverPath, S, 'ChangeBrowsePosition', 'us', [direction, name]);
        const itemIds = async (place, list) => {
            const out = new Array(list.length);
            let next = 0;
            const worker = async () => {
                while (next < list.length) {
                    const k = next++;
                    const key = place + '\u0000' + list[k];
                    let id = known.get(key);
                    if (id === undefined) {
                        [, id] = await this.callOk(this.serverPath, S, 'GetItemID', 's', [list[k]]);
                        known.set(key, id);
                    }
                    out[k] = id;
                }
            };
            await Promise.all(Array.from({ length: Math.min(BROWSE_WINDOW, list.length) }, worker));
            return out;
        };
        const walk = async (place, depth) => {
            const leaves = await names(OPC_LEAF);
            const leafIds = await itemIds(place, leaves);
            leaves.forEach((name, k) => { if (leafIds[k] !== '?') items.push({ itemId: leafIds[k], name, parent: place }); });
            if (depth > 64) return; // a loop in the server's tree
            const subs = await names(OPC_BRANCH);
            const subIds = await itemIds(place, subs);
            for (let k = 0; k < subs.length; ++k) {
                if (subIds[k] === '?') continue;
                try {
                    await move(OPC_BROWSE_DOWN, subs[k]);
                } catch {
                    continue;
                }
                branches.push({ itemId: subIds[k], name: subs[k], parent: place });
                await walk(subIds[k], depth + 1);
                await move(OPC_BROWSE_UP, '');
            }
        };
        await move(OPC_BROWSE_TO, '');
        await walk('', 0);
        return { branches, items };
    }

    // The texts of an enumerator; the enumerator is released.
    async readStrings(path) {
        const texts = [];
        try {
            for (;;) {
                const [hr, block] = await this.call(path, 'IEnumString', 'Next', 'u', [NEXT_BLOCK]);
                if (hr < 0) throw new DaError(`IEnumString.Next failed: ${hresultText(hr)}`, { hr });
                texts.push(...block);
                if (hr !== 0) break; // S_FALSE or end of data: all was read
            }
        } finally {
            await this.release(path).catch(() => {});
        }
        return texts;
    }

    async release(path) {
        await this.call(path, 'IUnknown', 'Release', '', []);
    }

    // { path, serverHandle, revisedRate }
    async addGroup(name, active, rate, clientHandle) {
        const [, serverHandle, revisedRate, path] = await this.callOk(this.serverPath, 'IOPCServer', 'AddGroup',
            'sbuuidus', [name, active, rate, clientHandle, 0, 0, 0x409, IID.IOPCItemMgt]);
        return { path, serverHandle, revisedRate };
    }

    // RemoveGroup only unlists a group; the release ends it.
    async removeGroup(group) {
        if (this.groupSinks.has(group.path)) await this.unadvise(group).catch(() => {});
        await this.call(this.serverPath, 'IOPCServer', 'RemoveGroup', 'ub', [group.serverHandle, true]);
        await this.release(group.path);
    }

    // defs: [{ itemId, clientHandle, active }] -> [{ serverHandle, canonicalType, accessRights, error }]
    async addItems(group, defs) {
        const body = defs.map((d) => ['', d.itemId, d.active !== false, d.clientHandle, Buffer.alloc(0), 0]);
        const [hr, results, errors] = await this.call(group.path, 'IOPCItemMgt', 'AddItems', 'a(ssbuayq)', [body]);
        if (hr < 0 && results.length === 0) throw new DaError(`AddItems failed: ${hresultText(hr)}`, { hr });
        return results.map(([serverHandle, canonicalType, accessRights], k) =>
            ({ serverHandle, canonicalType, accessRights, error: errors[k] }));
    }

    async removeItems(group, serverHandles) {
        const [, errors] = await this.call(group.path, 'IOPCItemMgt', 'RemoveItems', 'au', [serverHandles]);
        return errors;
    }

    // A device read (the server's current values): [{ timestamp, quality, value, error }]
    async syncRead(group, serverHandles) {
        const [hr, states, errors] = await this.call(group.path, 'IOPCSyncIO', 'Read', 'uau', [OPC_DS_DEVICE, serverHandles]);
        if (hr < 0 && states.length === 0) throw new DaError(`Read failed: ${hresultText(hr)}`, { hr });
        return states.map(([, timestamp, quality, value], k) => ({ timestamp, quality, value, error: errors[k] }));
    }

    // values: D-Bus variants; resolves with the per-item HRESULTs.
    async syncWrite(group, serverHandles, values) {
        const [hr, errors] = await this.call(group.path, 'IOPCSyncIO', 'Write', 'auav', [serverHandles, values]);
        if (hr < 0 && errors.length === 0) throw new DaError(`Write failed: ${hresultText(hr)}`, { hr });
        return errors;
    }

    // Exports a sink for the group's data changes and advises it. onData({ transaction, group,
    // handles, values, qualities, stamps, errors }) runs for every OnDataChange.
    async advise(group, onData) {
        const sinkPath = SINK_PREFIX + this.nextSink++;
        this.sinks.set(sinkPath, { onData });
        try {
            const [, cookie] = await this.callOk(group.path, 'IConnectionPointContainer', 'Advise', 'so',
                [IID.IOPCDataCallback, sinkPath]);
            this.groupSinks.set(group.path, { sinkPath, cookie });
        } catch (e) {
            this.sinks.delete(sinkPath);
            throw e;
        }
    }

    async unadvise(group) {
        const s = this.groupSinks.get(group.path);
        if (!s) return;
        this.groupSinks.delete(group.path);
        try {
            await this.call(group.path, 'IConnectionPointContainer', 'Unadvise', 'su', [IID.IOPCDataCallback, s.cookie]);
        } finally {
            this.sinks.delete(s.sinkPath);
        }
    }
}

module.exports = { DaClient, DaError, busNameForProgID };
