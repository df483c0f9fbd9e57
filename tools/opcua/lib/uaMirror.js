'use strict';
// The server's address space as OPC UA nodes: a folder TAV847 under Objects, a folder object per
// branch and a variable per item, NodeId ns=1;s=<item ID> in the namespace urn:tav847:opcua.
//
// Values: a Read asks the server (one synchronous device read for all the items a request
// names, through `reader`); a monitored item is served by the server's group for its sampling
// interval (`groups`): each change the group reports is stored in the variable and handed to the
// monitored items of that interval at once (node-opcua's own sampling timer is not used).
// Writes go to the server (`writer`). While the server is unreachable every value is Bad
// (BadNoCommunication).
const {
    DataType, DataValue, NodeId, NodeIdType, StatusCodes, Variant, VariantArrayType, AttributeIds, AccessLevelFlag,
    MonitoringMode,
} = require('node-opcua');
const { dataTypeOf, fromDBus, toDBus, fileTimeToDate } = require('./daTypes');
const { statusFromQuality, statusFromReadError, statusFromWriteError } = require('./quality');

const NAMESPACE_URI = 'urn:tav847:opcua';
const OPC_READABLE = 1;
const OPC_WRITEABLE = 2;
// The server's groups run no faster than 50 ms.
const MINIMUM_SAMPLING_INTERVAL = 50;

const NUMERIC = new Set([DataType.SByte, DataType.Byte, DataType.Int16, DataType.UInt16, DataType.Int32,
    DataType.UInt32, DataType.Float, DataType.Double]);

// The DataValue of a server state ({ value, quality, timestamp, error }) for a variable of
// `dataType` (null: any); ServerTimestamp is `now`. Built field by field: the converted value is
// of the right kind already, and the checking constructors cost five times as much, once per
// value received.
function dataValueOf(state, dataType, now = new Date()) {
    const dv = new DataValue();
    dv.serverTimestamp = now;
    if (state.error < 0) {
        dv.statusCode = statusFromReadError(state.error);
        return dv;
    }
    let v = fromDBus(state.value);
    if (dataType !== null && v.dataType !== dataType && v.dataType !== DataType.Null) {
        // The server may answer in another kind than its canonical type; numbers are converted.
        v = NUMERIC.has(dataType) && typeof v.value === 'number' ? { dataType, value: v.value } : { dataType: DataType.Null, value: null };
    }
    const variant = new Variant();
    variant.dataType = v.dataType;
    variant.arrayType = VariantArrayType.Scalar;
    variant.value = v.value;
    dv.value = variant;
    dv.statusCode = qualityStatus(state.quality);
    dv.sourceTimestamp = fileTimeToDate(state.timestamp);
    return dv;
}

const qualityStatuses = new Map();
function qualityStatus(quality) {
    let s = qualityStatuses.get(quality);
    if (s === undefined) qualityStatuses.set(quality, (s = statusFromQuality(quality)));
    return s;
}

class UaMirror {
    // server: an initialised OPCUAServer; reader(itemIds) -> Promise<states>; writer(itemId,
    // dbusVariant) -> Promise<HRESULT>; groups: SamplingGroups.
    constructor({ server, reader, writer, groups, log }) {
        this.server = server;
        this.reader = reader;
        this.writer = writer;
        this.groups = groups;
        this.log = log;
        const addressSpace = server.engine.addressSpace;
        this.addressSpace = addressSpace;
        this.namespace = addressSpace.getNamespace(NAMESPACE_URI);
        this.ns = this.namespace.index;
        this.root = this.namespace.addFolder(addressSpace.rootFolder.objects, {
            nodeId: new NodeId(NodeIdType.NUMERIC, 1, this.ns),
            browseName: 'TAV847',
            description: 'The items of the TAV847 data-collection server',
        });
        this.branches = new Map(); // item ID -> folder
        this.variables = new Map(); // item ID -> { node, dataType, canonicalType, rights, parent, name }
        this.connected = false;
        this.monitored = new Map(); // monitored item -> { itemId, rate }
        this.byItem = new Map(); // item ID -> Map(rate -> Set(monitored item))
        this.hookedSubscriptions = new WeakSet();
        this.pendingReads = null;
    }

    nodeIdOf(itemId) {
        return new NodeId(NodeIdType.STRING, itemId, this.ns);
    }

    // Brings the nodes in line with the server's tree: { branches, items } as DaClient.browseAll
    // gives them, items with canonicalType and accessRights. Nodes that went are deleted (their
    // monitored items get BadNodeIdInvalid), new ones are added, the others stay as they are.
    apply(tree) {
        const wantedBranches = new Map(tree.branches.map((b) => [b.itemId, b]));
        const wantedItems = new Map(tree.items.map((i) => [i.itemId, i]));
        let changed = false;
        this.addressSpace.modelChangeTransaction(() => {
            for (const [itemId, v] of this.variables) {
                const w = wantedItems.get(itemId);
                if (!w || w.canonicalType !== v.canonicalType || w.accessRights !== v.rights ||
                    w.parent !== v.parent || w.name !== v.name) {
                    this.forget(itemId);
                    this.addressSpace.deleteNode(v.node);
                    this.variables.delete(itemId);
                    changed = true;
                }
            }
            // Deepest first, so that a parent is never deleted before its children.
            const stale = [...this.branches.entries()].filter(([id, f]) => {
                const w = wantedBranches.get(id);
                return !w || w.parent !== f.parentId || w.name !== f.name;
            }).reverse();
            for (const [id, f] of stale) {
                this.addressSpace.deleteNode(f.node);
                this.branches.delete(id);
                changed = true;
            }
            // An item ID the server gives twice (its lookups reach only the first node) is
            // published once.
            const taken = (id) => this.branches.has(id) || this.variables.has(id);
            for (const b of tree.branches) { // parents come before their children
                if (taken(b.itemId)) continue;
                const parent = b.parent === '' ? this.root : this.branches.get(b.parent)?.node;
                if (!parent) continue;
                const node = this.namespace.addFolder(parent, { nodeId: this.nodeIdOf(b.itemId), browseName: b.name });
                this.branches.set(b.itemId, { node, parentId: b.parent, name: b.name });
                changed = true;
            }
            for (const i of tree.items) {
                if (taken(i.itemId)) continue;
                const parent = i.parent === '' ? this.root : this.branches.get(i.parent)?.node;
                if (!parent) continue;
                this.addVariable(parent, i);
                changed = true;
            }
        });
        if (!this.connected) this.setAllBad();
        return changed;
    }

    addVariable(parent, item) {
        const dataType = dataTypeOf(item.canonicalType);
        let accessLevel = 0;
        if (item.accessRights & OPC_READABLE) accessLevel |= AccessLevelFlag.CurrentRead;
        if (item.accessRights & OPC_WRITEABLE) accessLevel |= AccessLevelFlag.CurrentWrite;
        const entry = { node: null, dataType, canonicalType: item.canonicalType, rights: item.accessRights,
            parent: item.parent, name: item.name };
        const itemId = item.itemId;
        entry.node = this.namespace.addVariable({
            organizedBy: parent,
            nodeId: this.nodeIdOf(itemId),
            browseName: item.name,
            dataType: dataType === null ? 'BaseDataType' : dataType,
            accessLevel,
            userAccessLevel: accessLevel,
            minimumSamplingInterval: MINIMUM_SAMPLING_INTERVAL,
            value: {
                refreshFunc: (callback) => this.refresh(itemId, callback),
                set: (variant, callback) => this.write(itemId, variant, callback),
            },
        });
        this.variables.set(itemId, entry);
    }

    // The connection to the server came or went.
    setConnected(connected) {
        this.connected = connected;
        if (!connected) {
            this.setAllBad();
            return;
        }
        // The Bad values of the time away are too old for any Read: the next one asks the server.
        for (const v of this.variables.values()) {
            const dv = v.node.$dataValue;
            if (dv && dv.statusCode === StatusCodes.BadNoCommunication) dv.serverTimestamp = new Date(0);
        }
    }

    setAllBad() {
        const now = new Date();
        for (const [itemId, v] of this.variables) {
            const dv = v.node.$dataValue;
            if (dv && dv.statusCode === StatusCodes.BadNoCommunication) continue;
            const bad = new DataValue({
                value: dv ? dv.value : undefined, statusCode: StatusCodes.BadNoCommunication,
                sourceTimestamp: dv ? dv.sourceTimestamp : null, serverTimestamp: now,
            });
            this.store(v, bad);
            for (const items of this.byItem.get(itemId)?.values() ?? []) this.hand(items, bad);
        }
    }

    // Hands a value to monitored items (a disabled one reports nothing).
    hand(items, dataValue) {
        for (const mi of items) if (mi.monitoringMode !== MonitoringMode.Disabled) mi.recordValue(dataValue);
    }

    // Makes `dataValue` the variable's value: the server's time stamp as SourceTimestamp, the time
    // the gateway got it as ServerTimestamp (setValueFromSource would give both the source's
    // time). The value is of the variable's type already, and nothing listens to the variable's
    // own change events (monitored items get their values from onData), so it is put in place
    // as it is: node-opcua's setter would check, copy and compare it once more per value.
    store(v, dataValue) {
        v.node.$dataValue = dataValue;
    }

    // A change reported by the group of `rate` ms.
    onData(itemId, state, rate, receivedAt) {
        const v = this.variables.get(itemId);
        if (!v) return;
        const dataValue = dataValueOf(state, v.dataType, receivedAt);
        this.store(v, dataValue);
        const items = this.byItem.get(itemId)?.get(rate);
        if (items) this.hand(items, dataValue);
    }

    // Reads of one turn of the event loop go to the server as one call.
    refresh(itemId, callback) {
        const v = this.variables.get(itemId);
        if (!v) return callback(null, new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }));
        if (!this.connected) return callback(null, v.node.$dataValue);
        if (!this.pendingReads) {
            const batch = new Map();
            this.pendingReads = batch;
            setImmediate(() => {
                this.pendingReads = null;
                this.flushReads(batch);
            });
        }
        const waiting = this.pendingReads.get(itemId);
        if (waiting) waiting.push(callback);
        else this.pendingReads.set(itemId, [callback]);
    }

    async flushReads(batch) {
        const ids = [...batch.keys()];
        let states;
        try {
            states = await this.reader(ids);
        } catch (e) {
            this.log(`read failed: ${e.message}`);
            states = null;
        }
        ids.forEach((itemId, k) => {
            const v = this.variables.get(itemId);
            let dv;
            if (!v) dv = new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown });
            else if (!states) dv = new DataValue({ statusCode: this.connected ? StatusCodes.BadCommunicationError : StatusCodes.BadNoCommunication, serverTimestamp: new Date() });
            else dv = dataValueOf(states[k], v.dataType);
            for (const cb of batch.get(itemId)) cb(null, dv);
        });
    }

    write(itemId, variant, callback) {
        const v = this.variables.get(itemId);
        if (!v) return callback(null, StatusCodes.BadNodeIdUnknown);
        if (!this.connected) return callback(null, StatusCodes.BadNoCommunication);
        const value = toDBus(variant);
        if (!value) return callback(null, StatusCodes.BadTypeMismatch);
        this.writer(itemId, value).then(async (hr) => {
            // What the server holds after the write (its quality and time stamp, or its value
            // when it refused).
            let held = null;
            try {
                const [state] = await this.reader([itemId]);
                held = dataValueOf(state, v.dataType);
            } catch {
                held = null;
            }
            const before = v.node.$dataValue;
            callback(null, statusFromWriteError(hr));
            // node-opcua has just stored the value as the client wrote it (a refused one too,
            // with the bad status): the variable shows the server's instead, before anything
            // else can look at it.
            const shown = held || before;
            if (v.node.$dataValue !== shown) this.store(v, shown);
        }, (e) => {
            this.log(`write of ${itemId} failed: ${e.message}`);
            callback(null, StatusCodes.BadCommunicationError);
        });
    }

    // CreateMonitoredItems hook: a monitored item on the Value of one of the variables is served
    // by the group of its sampling interval.
    onCreateMonitoredItem(subscription, mi) {
        const node = mi.node;
        if (!node || mi.itemToMonitor.attributeId !== AttributeIds.Value) return;
        const itemId = node.nodeId.namespace === this.ns && node.nodeId.identifierType === NodeIdType.STRING
            ? node.nodeId.value : null;
        if (itemId === null || this.variables.get(itemId)?.node !== node) return;
        if (!this.hookedSubscriptions.has(subscription)) {
            this.hookedSubscriptions.add(subscription);
            subscription.on('removeMonitoredItem', (m) => this.release(m));
        }
        const mirror = this;
        // Each change the group reports is handed to the monitored item as it arrives (onData),
        // so node-opcua's sampling timer would only look again at the stored value. The item
        // gets no timer: where node-opcua starts one (after the first value, a new interval, a
        // new monitoring mode) the item is moved to the group of its interval instead. This is
        // the one place that reaches into node-opcua's monitored item; it also avoids a second
        // timer (and its assertion) when the interval changes while the first value is still
        // being read from the server.
        mi._set_timer = function followInterval() {
            const entry = mirror.monitored.get(this);
            if (entry && entry.rate !== this.samplingInterval) {
                mirror.release(this);
                mirror.register(this, itemId);
            }
        };
        this.register(mi, itemId);
    }

    register(mi, itemId) {
        const rate = mi.samplingInterval;
        this.monitored.set(mi, { itemId, rate });
        let rates = this.byItem.get(itemId);
        if (!rates) this.byItem.set(itemId, (rates = new Map()));
        let set = rates.get(rate);
        if (!set) rates.set(rate, (set = new Set()));
        set.add(mi);
        this.groups.want(itemId, rate);
    }

    release(mi) {
        const entry = this.monitored.get(mi);
        if (!entry) return;
        this.monitored.delete(mi);
        const rates = this.byItem.get(entry.itemId);
        const set = rates?.get(entry.rate);
        if (set) {
            set.delete(mi);
            if (set.size === 0) rates.delete(entry.rate);
            if (rates.size === 0) this.byItem.delete(entry.itemId);
        }
        this.groups.unwant(entry.itemId, entry.rate);
    }

    // The item left the server's tree: its monitored items are served no more.
    forget(itemId) {
        for (const [mi, entry] of this.monitored) if (entry.itemId === itemId) this.release(mi);
    }

    monitoredCount() {
        return this.monitored.size;
    }
}

module.exports = { UaMirror, NAMESPACE_URI, dataValueOf };
