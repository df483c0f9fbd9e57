'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Variant } = require('dbus-next');
const { SamplingGroups } = require('../lib/samplingGroups');

// A client of the server that records the calls the groups make.
class FakeClient {
    constructor() {
        this.calls = [];
        this.groups = new Map();
        this.nextHandle = 100;
        this.isGone = false;
    }

    async addGroup(name, active, rate) {
        const g = { path: `/g/${rate}`, serverHandle: rate, revisedRate: rate };
        this.calls.push(`AddGroup ${rate}`);
        this.groups.set(g.path, { sink: null });
        return g;
    }

    async advise(group, onData) {
        this.calls.push(`Advise ${group.revisedRate}`);
        this.groups.get(group.path).sink = onData;
    }

    async addItems(group, defs) {
        this.calls.push(`AddItems ${group.revisedRate} ${defs.map((d) => d.itemId).join(',')}`);
        return defs.map(() => ({ serverHandle: this.nextHandle++, canonicalType: 5, accessRights: 3, error: 0 }));
    }

    async removeItems(group, handles) {
        this.calls.push(`RemoveItems ${group.revisedRate} ${handles.length}`);
        return handles.map(() => 0);
    }

    async removeGroup(group) {
        this.calls.push(`RemoveGroup ${group.revisedRate}`);
    }
}

// Lets the groups make their calls: they start on the next turn of the event loop and the fake
// client answers at once, so a few turns are always enough.
async function settle() {
    for (let k = 0; k < 5; ++k) await new Promise((r) => setImmediate(r));
}

function make() {
    const delivered = [];
    const groups = new SamplingGroups({ onData: (id, state, rate) => delivered.push([id, state.value.value, rate]), log: () => {} });
    groups.setItems(['A.x', 'A.y', 'B.z']);
    const client = new FakeClient();
    groups.attach(client);
    return { groups, client, delivered };
}

test('one group per distinct sampling interval; items of one turn go in one call', async () => {
    const { groups, client } = make();
    groups.want('A.x', 1000);
    groups.want('A.y', 1000);
    groups.want('A.x', 250);
    await settle();
    assert.deepEqual(client.calls.sort(), ['AddGroup 1000', 'AddGroup 250', 'AddItems 1000 A.x,A.y', 'AddItems 250 A.x',
        'Advise 1000', 'Advise 250'].sort());
});

test('an item stays while any monitored item wants it; the last one removes it, then the group', async () => {
    const { groups, client } = make();
    groups.want('A.x', 500);
    groups.want('A.x', 500);
    groups.want('B.z', 500);
    await settle();
    client.calls.length = 0;
    groups.unwant('A.x', 500);
    await settle();
    assert.deepEqual(client.calls, []);
    groups.unwant('A.x', 500);
    await settle();
    assert.deepEqual(client.calls, ['RemoveItems 500 1']);
    groups.unwant('B.z', 500);
    await settle();
    assert.deepEqual(client.calls, ['RemoveItems 500 1', 'RemoveGroup 500']);
    assert.deepEqual(groups.summary(), []);
});

test('changes reach onData with their interval; items nobody wants and unknown handles are dropped', async () => {
    const { groups, client, delivered } = make();
    groups.want('B.z', 1000);
    await settle();
    const sink = client.groups.get('/g/1000').sink;
    sink({ handles: [3, 1, 99], values: [new Variant('d', 1.5), new Variant('d', 2), new Variant('d', 3)],
        qualities: [192, 192, 192], stamps: [1n, 1n, 1n], errors: [0, 0, 0] });
    assert.deepEqual(delivered, [['B.z', 1.5, 1000]]);
});

test('items the server does not have are not asked for', async () => {
    const { groups, client } = make();
    groups.want('C.gone', 1000);
    groups.want('A.x', 1000);
    await settle();
    assert.ok(client.calls.includes('AddItems 1000 A.x'));
});

test('after the server comes back, every group with demand is built again', async () => {
    const { groups, client } = make();
    groups.want('A.x', 1000);
    groups.want('A.y', 200);
    await settle();
    groups.detach();
    groups.unwant('A.y', 200);
    const again = new FakeClient();
    groups.attach(again);
    await settle();
    assert.deepEqual(again.calls, ['AddGroup 1000', 'Advise 1000', 'AddItems 1000 A.x']);
    assert.equal(client.calls.filter((c) => c.startsWith('AddGroup')).length, 2);
});
