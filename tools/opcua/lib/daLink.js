'use strict';
// The gateway's connection to the server: connects (bus activation starts a registered server),
// walks the address space, keeps a group of every item for reads and writes, hands the tree to
// onTree and the connected client to onConnected; when the server leaves the bus, onDisconnected
// runs and the link connects again (after retryMs, growing to maxRetryMs while it fails). While
// connected, the tree is walked again every rebrowseMs (0: only when connecting) so that a new
// address space of the server is seen.
const { DaClient } = require('./daClient');

const IO_GROUP_RATE = 1000;
const READ_BLOCK = 5000;

class DaLink {
    constructor({ busOptions, progID, log, onTree, onConnected, onDisconnected, retryMs = 500,
        maxRetryMs = 5000, rebrowseMs = 0, callTimeoutMs }) {
        Object.assign(this, { busOptions, progID, log, onTree, onConnected, onDisconnected, retryMs,
            maxRetryMs, rebrowseMs, callTimeoutMs });
        this.client = null;
        this.io = null; // { group, handles: Map item ID -> server handle }
        this.stopping = false;
        this.known = new Map();
        this.lastError = null;
        this.stopSignal = new Promise((resolve) => { this.resolveStop = resolve; });
    }

    start() {
        this.loop = this.run();
    }

    async stop() {
        this.stopping = true;
        this.resolveStop('stopping');
        if (this.client) this.client.close();
        await this.loop;
    }

    async run() {
        let delay = this.retryMs;
        while (!this.stopping) {
            let client = null;
            try {
                client = await DaClient.open(this.busOptions, { timeoutMs: this.callTimeoutMs });
                const gone = new Promise((resolve) => client.once('gone', resolve));
                client.on('error', (e) => this.log(`data callback: ${e.message}`));
                this.client = client;
                await client.connect(this.progID);
                await this.browse(client, true);
                this.log(`connected to ${this.progID} (${this.io.handles.size} items)`);
                this.lastError = null;
                delay = this.retryMs;
                this.onConnected(client);
                const reason = await this.watch(client, gone);
                if (!this.stopping) this.log(`lost ${this.progID}: ${reason}; items are Bad until it is back`);
            } catch (e) {
                // The same failure is told once, not at every attempt.
                if (!this.stopping && e.message !== this.lastError) this.log(`cannot connect to ${this.progID}: ${e.message}`);
                this.lastError = e.message;
            } finally {
                if (client) {
                    client.close();
                    if (this.client === client) {
                        this.client = null;
                        this.io = null;
                        this.onDisconnected();
                    }
                }
            }
            if (this.stopping) break;
            await this.sleep(delay);
            delay = Math.min(delay * 2, this.maxRetryMs);
        }
    }

    // Resolves with the reason the server went; walks the tree again every rebrowseMs meanwhile.
    async watch(client, gone) {
        for (;;) {
            const tick = this.rebrowseMs > 0 ? this.sleep(this.rebrowseMs).then(() => null) : new Promise(() => {});
            const reason = await Promise.race([gone, tick, this.stopSignal]);
            if (reason !== null) return reason;
            if (this.stopping) return 'stopping';
            try {
                await this.browse(client, false);
            } catch (e) {
                if (client.isGone) continue;
                this.log(`walking the address space again failed: ${e.message}`);
            }
        }
    }

    sleep(ms) {
        let timer;
        return Promise.race([new Promise((resolve) => { timer = setTimeout(resolve, ms); }), this.stopSignal])
            .finally(() => clearTimeout(timer));
    }

    // Walks the address space and brings the io group in line with it; hands the tree on.
    async browse(client, first) {
        const tree = await client.browseAll(this.known);
        if (first || !this.io) {
            const group = await client.addGroup('tav847-opcua io', false, IO_GROUP_RATE, 0);
            this.io = { group, handles: new Map(), types: new Map() };
        }
        const io = this.io;
        const wanted = new Set(tree.items.map((i) => i.itemId));
        const gone = [...io.handles.keys()].filter((id) => !wanted.has(id));
        if (gone.length) {
            await client.removeItems(io.group, gone.map((id) => io.handles.get(id)));
            gone.forEach((id) => { io.handles.delete(id); io.types.delete(id); });
        }
        const fresh = tree.items.filter((i) => !io.handles.has(i.itemId));
        if (fresh.length) {
            const results = await client.addItems(io.group, fresh.map((i, k) => ({ itemId: i.itemId, clientHandle: k + 1, active: false })));
            results.forEach((r, k) => {
                if (r.error >= 0) {
                    io.handles.set(fresh[k].itemId, r.serverHandle);
                    io.types.set(fresh[k].itemId, { canonicalType: r.canonicalType, accessRights: r.accessRights });
                } else {
                    this.log(`item ${fresh[k].itemId} refused by the server: 0x${(r.error >>> 0).toString(16)}`);
                }
            });
        }
        const items = tree.items.filter((i) => io.handles.has(i.itemId)).map((i) => ({ ...i, ...io.types.get(i.itemId) }));
        this.onTree({ branches: tree.branches, items });
    }

    // Device reads of the items (the server's current values), in blocks.
    async read(itemIds) {
        const client = this.client;
        const io = this.io;
        if (!client || !io) throw new Error('not connected to the server');
        const states = new Array(itemIds.length);
        const handled = [];
        itemIds.forEach((id, k) => {
            if (io.handles.has(id)) handled.push(k);
            else states[k] = { error: 0xc0040007 | 0 }; // OPC_E_UNKNOWNITEMID
        });
        for (let at = 0; at < handled.length; at += READ_BLOCK) {
            const block = handled.slice(at, at + READ_BLOCK);
            const got = await client.syncRead(io.group, block.map((k) => io.handles.get(itemIds[k])));
            block.forEach((k, j) => { states[k] = got[j]; });
        }
        return states;
    }

    async write(itemId, value) {
        const client = this.client;
        const io = this.io;
        if (!client || !io) throw new Error('not connected to the server');
        const handle = io.handles.get(itemId);
        if (handle === undefined) return 0xc0040007 | 0;
        const [hr] = await client.syncWrite(io.group, [handle], [value]);
        return hr;
    }
}

module.exports = { DaLink };
