'use strict';
// The server's groups that serve the monitored items: one active group per distinct sampling
// interval, holding the items some monitored item samples at that interval. Items are added
// and removed as demand comes and goes; every change of the server's values arrives as the
// group's OnDataChange and is handed to onData(itemId, state, rate, receivedAt).
//
// Changes to one group are made one after the other (a group's calls never overlap); demand
// that changes meanwhile is caught up right after. attach() gives the groups a connected client
// and builds every group that has demand; detach() forgets them (the server has gone and its
// groups with it).

class SamplingGroups {
    constructor({ onData, log, retryMs = 2000 }) {
        this.onData = onData;
        this.log = log;
        this.retryMs = retryMs;
        this.groups = new Map(); // rate -> group state
        this.client = null;
        this.clientHandles = new Map(); // item ID -> client handle (1, 2, ...)
        this.itemIds = [undefined]; // client handle -> item ID
        this.present = new Set(); // item IDs of the server's tree now
        this.nextGroupHandle = 1;
    }

    // The item IDs the server has now; items outside it are not asked for. An item keeps its
    // client handle for as long as the gateway runs, so values of items already in a group are
    // never taken for another item's after the tree changed.
    setItems(itemIds) {
        this.present = new Set(itemIds);
        for (const id of itemIds) {
            if (!this.clientHandles.has(id)) {
                this.clientHandles.set(id, this.itemIds.length);
                this.itemIds.push(id);
            }
        }
        for (const g of this.groups.values()) this.schedule(g);
    }

    attach(client) {
        this.client = client;
        for (const g of this.groups.values()) {
            g.daGroup = null;
            g.added.clear();
            this.schedule(g);
        }
    }

    detach() {
        this.client = null;
        for (const g of this.groups.values()) {
            g.daGroup = null;
            g.added.clear();
        }
    }

    want(itemId, rate) {
        let g = this.groups.get(rate);
        if (!g) {
            g = { rate, handle: this.nextGroupHandle++, demand: new Map(), added: new Map(), daGroup: null,
                busy: false, dirty: false, timer: null };
            this.groups.set(rate, g);
        }
        g.demand.set(itemId, (g.demand.get(itemId) || 0) + 1);
        if (g.demand.get(itemId) === 1) this.schedule(g);
    }

    unwant(itemId, rate) {
        const g = this.groups.get(rate);
        const n = g && g.demand.get(itemId);
        if (!n) return;
        if (n > 1) {
            g.demand.set(itemId, n - 1);
            return;
        }
        g.demand.delete(itemId);
        this.schedule(g);
    }

    // Rates with their item counts, for diagnostics and tests.
    summary() {
        return [...this.groups.values()].map((g) => ({ rate: g.rate, wanted: g.demand.size, added: g.added.size,
            active: !!g.daGroup }));
    }

    schedule(g) {
        if (g.timer) return;
        // Changes made in one turn of the event loop go to the server as one call.
        g.timer = setImmediate(() => {
            g.timer = null;
            this.reconcile(g);
        });
    }

    async reconcile(g) {
        if (g.busy) {
            g.dirty = true;
            return;
        }
        g.busy = true;
        const client = this.client;
        try {
            do {
                g.dirty = false;
                if (!client || client !== this.client) break;
                await this.step(client, g);
            } while (g.dirty && client === this.client);
        } catch (e) {
            if (client === this.client && !client.isGone) {
                this.log(`group of ${g.rate} ms: ${e.message}; trying again`);
                setTimeout(() => this.schedule(g), this.retryMs).unref();
            }
        } finally {
            g.busy = false;
        }
    }

    async step(client, g) {
        if (g.demand.size === 0) {
            if (g.daGroup) {
                const daGroup = g.daGroup;
                g.daGroup = null;
                g.added.clear();
                await client.removeGroup(daGroup);
            }
            if (g.demand.size === 0 && this.groups.get(g.rate) === g) this.groups.delete(g.rate);
            return;
        }
        if (!g.daGroup) {
            const daGroup = await client.addGroup(`tav847-opcua ${g.rate} ms`, true, g.rate, g.handle);
            if (client !== this.client) return;
            g.daGroup = daGroup;
            await client.advise(daGroup, (change) => this.deliver(g, daGroup, change));
        }
        const toRemove = [...g.added.keys()].filter((id) => !g.demand.has(id) || !this.present.has(id));
        if (toRemove.length) {
            const handles = toRemove.map((id) => g.added.get(id));
            toRemove.forEach((id) => g.added.delete(id));
            await client.removeItems(g.daGroup, handles);
        }
        const toAdd = [...g.demand.keys()].filter((id) => !g.added.has(id) && this.present.has(id));
        if (toAdd.length) {
            const results = await client.addItems(g.daGroup,
                toAdd.map((itemId) => ({ itemId, clientHandle: this.clientHandles.get(itemId) })));
            if (client !== this.client) return;
            results.forEach((r, k) => {
                if (r.error >= 0) g.added.set(toAdd[k], r.serverHandle);
                else this.log(`item ${toAdd[k]} cannot be subscribed: 0x${(r.error >>> 0).toString(16)}`);
            });
        }
    }

    deliver(g, daGroup, change) {
        if (g.daGroup !== daGroup) return;
        const { handles, values, qualities, stamps, errors } = change;
        const now = new Date();
        for (let k = 0; k < handles.length; ++k) {
            const itemId = this.itemIds[handles[k]];
            if (itemId === undefined || !g.demand.has(itemId)) continue;
            this.onData(itemId, { value: values[k], quality: qualities[k], timestamp: stamps[k], error: errors[k] }, g.rate, now);
        }
    }
}

module.exports = { SamplingGroups };
