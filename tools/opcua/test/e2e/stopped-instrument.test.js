'use strict';
// An instrument that stops answering turns its values Bad in the gateway (the server's quality
// 0x14 or 0x18, mapped), while its failure mark stays readable and Good; answering again turns
// them Good. The simulator is stopped with SIGSTOP.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { AttributeIds, StatusCodes, TimestampsToReturn, ClientSubscription, ClientMonitoredItem } = require('node-opcua');
const { waitFor } = require('../support/harness');
const ua = require('../support/uaClient');

describe('an instrument that stops answering', { timeout: 200000 }, () => {
    const t = ua.connectedWorld();
    const { world } = t;

    it('turns its values Bad while the failure mark stays Good, and Good again when it answers', async () => {
        const subscription = ClientSubscription.create(t.conn.session, {
            requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 600, publishingEnabled: true,
        });
        const seen = { q1: [], mark: [] };
        for (const [key, id] of [['q1', 'TAV-913M_7.q1'], ['mark', 'TAV-913M_7.eNoAnswer']]) {
            const item = ClientMonitoredItem.create(subscription, { nodeId: `ns=1;s=${id}`, attributeId: AttributeIds.Value },
                { samplingInterval: 250, queueSize: 10 }, TimestampsToReturn.Both);
            item.on('changed', (dv) => seen[key].push(dv));
        }
        try {
            await waitFor('q1 Good', () => seen.q1.some((dv) => dv.statusCode === StatusCodes.Good));
            world.sim.signal('SIGSTOP');
            const bad = [StatusCodes.BadOutOfService, StatusCodes.BadNoCommunication];
            await waitFor('q1 Bad after the instrument stopped', () => seen.q1.some((dv) => bad.includes(dv.statusCode)),
                { timeoutMs: 90000, everyMs: 250 });
            await waitFor('the failure mark raised', () => seen.mark.some((dv) => dv.value.value === 1), { timeoutMs: 30000 });
            assert.ok(seen.mark.every((dv) => dv.statusCode === StatusCodes.Good), 'the failure mark went Bad');
            const mark = seen.q1.length;
            world.sim.signal('SIGCONT');
            await waitFor('q1 Good again after the instrument answers', () => seen.q1.slice(mark).some((dv) => dv.statusCode === StatusCodes.Good),
                { timeoutMs: 90000, everyMs: 250 });
        } catch (e) {
            e.message += `\n${world.logs()}`;
            throw e;
        } finally {
            world.sim.signal('SIGCONT');
            await subscription.terminate();
        }
    });
});
