'use strict';
// The gateway end to end: node-opcua's client against tav847-opcua, the real server and the
// simulated instruments on a private bus. Needs the build tree (TAV847_BUILD, default ../../build).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
    AttributeIds, DataType, StatusCodes, TimestampsToReturn, MessageSecurityMode, SecurityPolicy,
    makeBrowsePath, ClientSubscription, ClientMonitoredItem, DataChangeFilter, DataChangeTrigger, DeadbandType, MonitoringMode,
} = require('node-opcua');
const { waitFor, PROGRAMS } = require('../support/harness');
const ua = require('../support/uaClient');
const { statusFromQuality } = require('../../lib/quality');

const Q1 = 'ns=1;s=TAV-913M_7.q1';

// A monitored item that keeps every notification it gets.
async function monitor(session, nodeId, samplingInterval) {
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 600,
        publishingEnabled: true,
    });
    await new Promise((resolve) => subscription.once('started', resolve));
    const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value },
        { samplingInterval, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
    const seen = [];
    item.on('changed', (dv) => seen.push(dv));
    await new Promise((resolve, reject) => { item.once('initialized', resolve); item.once('err', reject); });
    return { subscription, item, seen };
}

describe('tav847-opcua with the server and simulated instruments', { timeout: 300000 }, () => {
    const t = ua.connectedWorld();
    const { world } = t;

    it('browsing finds every item ID that tav847-opc browse lists, under its branch', async () => {
        const expected = await world.opcBrowse();
        assert.ok(expected.length > 0, 'the server lists no items');
        const found = await ua.walk(t.conn.session);
        const ids = found.map((v) => v.nodeId.replace(/^ns=1;s=/, ''));
        assert.deepEqual([...ids].sort(), [...expected].sort());
        // Each variable hangs under the folder of its branch and is named by its leaf.
        for (const v of found) {
            const id = v.nodeId.replace(/^ns=1;s=/, '');
            assert.equal(v.path.join('.'), id, `path of ${id}`);
        }
    });

    it('a browse path from Objects resolves to the item', async () => {
        const [result] = await t.conn.session.translateBrowsePath([
            makeBrowsePath('ObjectsFolder', '/1:TAV847/1:TAV-913M_7/1:q1'),
        ]);
        assert.equal(result.statusCode, StatusCodes.Good);
        assert.equal(result.targets[0].targetId.toString(), Q1);
    });

    it('items carry the data type and access level of the server\'s item', async () => {
        const [dataType, access] = await t.conn.session.read([
            { nodeId: Q1, attributeId: AttributeIds.DataType },
            { nodeId: Q1, attributeId: AttributeIds.AccessLevel },
        ]);
        assert.equal(dataType.value.value.toString(), 'ns=0;i=11'); // Double
        assert.equal(access.value.value & 3, 3); // CurrentRead | CurrentWrite
    });

    it('reads give the values, qualities and time stamps tav847-opc read gives', async () => {
        const ids = await world.opcBrowse();
        // Values move while the instruments are polled (a device read gives the newest): a UA
        // value must match one of the reads made just before and just after it, or, when it
        // was taken between them, carry their quality and a time stamp between theirs.
        await waitFor('reads that agree', async () => {
            const before = await world.opcRead(ids);
            const values = await t.conn.session.read(ids.map((id) => ({ nodeId: `ns=1;s=${id}`, attributeId: AttributeIds.Value })), 0);
            const after = await world.opcRead(ids);
            const mismatches = [];
            ids.forEach((id, k) => {
                const dv = values[k];
                const stamp = dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : '';
                const b = before.get(id);
                const a = after.get(id);
                const sameStatus = (r) => dv.statusCode.value === statusFromQuality(r.quality).value;
                const between = b && a && sameStatus(b) && sameStatus(a) &&
                    stamp > b.timestamp && stamp < a.timestamp && typeof dv.value.value === typeof b.value;
                const ok = between || [b, a].some((r) => r &&
                    dv.value.value === r.value && sameStatus(r) && stamp === r.timestamp);
                if (!ok) mismatches.push(`${id}: UA ${dv.value.value} ${dv.statusCode.name} ${dv.sourceTimestamp?.toISOString()} / DA ${JSON.stringify(before.get(id))} ${JSON.stringify(after.get(id))}`);
            });
            if (mismatches.length) throw new Error(mismatches.slice(0, 5).join('\n'));
            return true;
        }, { timeoutMs: 30000, everyMs: 500 });
    });

    it('a subscription sees the value change', async () => {
        const m = await monitor(t.conn.session, Q1, 250);
        try {
            await waitFor('two different values of q1', () => new Set(m.seen.map((dv) => dv.value.value)).size >= 2, { timeoutMs: 30000 });
            assert.ok(m.seen.every((dv) => dv.statusCode === StatusCodes.Good));
        } finally {
            await m.subscription.terminate();
        }
    });

    it('a write reaches the server and a wrong type is refused', async () => {
        const id = 'TAV-913M_7.Diam1';
        const status = await t.conn.session.write({ nodeId: `ns=1;s=${id}`, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: 12.25 } } });
        assert.equal(status, StatusCodes.Good);
        assert.equal((await world.opcRead([id])).get(id).value, 12.25);
        const wrong = await t.conn.session.write({ nodeId: `ns=1;s=${id}`, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.String, value: 'twelve' } } });
        assert.equal(wrong, StatusCodes.BadTypeMismatch);
        assert.equal((await world.opcRead([id])).get(id).value, 12.25);
    });

    it('an absolute deadband holds back small changes; a percent deadband is refused (no EU range)', async () => {
        const id = 'ns=1;s=TAV-913M_7.Diam2';
        const write = (value) => t.conn.session.write({ nodeId: id, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value } } });
        assert.equal(await write(10), StatusCodes.Good);
        const subscription = ClientSubscription.create(t.conn.session, { requestedPublishingInterval: 50,
            requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 600, publishingEnabled: true });
        try {
            const make = (deadbandType, deadbandValue) => {
                const filter = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue, deadbandType, deadbandValue });
                const item = ClientMonitoredItem.create(subscription, { nodeId: id, attributeId: AttributeIds.Value },
                    { samplingInterval: 100, queueSize: 10, filter }, TimestampsToReturn.Both);
                const seen = [];
                const log = [];
                item.on('changed', (dv) => { seen.push(dv.value.value); log.push(`${dv.value.value} ${dv.statusCode.name} ${dv.sourceTimestamp?.toISOString()}`); });
                return { item, seen, log, ready: new Promise((resolve) => { item.once('initialized', () => resolve(null)); item.once('err', (e) => resolve(e)); }) };
            };
            const plain = make(DeadbandType.None, 0);
            const banded = make(DeadbandType.Absolute, 5);
            const percent = make(DeadbandType.Percent, 10);
            assert.equal(await plain.ready, null);
            assert.equal(await banded.ready, null);
            assert.match(String(await percent.ready), /BadFilterNotAllowed|BadMonitoredItemFilterUnsupported/);
            await waitFor('the first value', () => plain.seen.includes(10) && banded.seen.includes(10));
            assert.equal(await write(13), StatusCodes.Good); // 3 from 10: inside the deadband
            await waitFor('13 without deadband', () => plain.seen.includes(13));
            assert.equal(await write(20), StatusCodes.Good); // 10 from 10: outside
            await waitFor('20 with and without deadband', () => plain.seen.includes(20) && banded.seen.includes(20));
            assert.deepEqual(banded.seen, [10, 20], `${banded.log.join('\n')}\nwithout deadband:\n${plain.log.join('\n')}`);
        } catch (e) {
            e.message += `\n${world.logs()}`;
            throw e;
        } finally {
            await subscription.terminate();
        }
    });

    it('a monitored item follows a new sampling interval and reports nothing while disabled', async () => {
        const id = 'ns=1;s=TAV-913M_7.L1';
        const write = (value) => t.conn.session.write({ nodeId: id, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value } } });
        const subscription = ClientSubscription.create(t.conn.session, { requestedPublishingInterval: 50,
            requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 600, publishingEnabled: true });
        try {
            const make = () => {
                const item = ClientMonitoredItem.create(subscription, { nodeId: id, attributeId: AttributeIds.Value },
                    { samplingInterval: 100, queueSize: 10 }, TimestampsToReturn.Both);
                const seen = [];
                item.on('changed', (dv) => seen.push(dv.value.value));
                return { item, seen, ready: new Promise((resolve, reject) => { item.once('initialized', resolve); item.once('err', reject); }) };
            };
            const watcher = make();
            const moved = make();
            await watcher.ready;
            await moved.ready;
            const revised = await moved.item.modify({ samplingInterval: 400, queueSize: 10 });
            assert.equal(revised.revisedSamplingInterval, 400);
            assert.equal(await write(31), StatusCodes.Good);
            await waitFor('31 at the new interval', () => watcher.seen.includes(31) && moved.seen.includes(31));
            await moved.item.setMonitoringMode(MonitoringMode.Disabled);
            assert.equal(await write(32), StatusCodes.Good);
            await waitFor('32 seen by the enabled item', () => watcher.seen.includes(32));
            await moved.item.setMonitoringMode(MonitoringMode.Reporting);
            assert.equal(await write(33), StatusCodes.Good);
            await waitFor('33 after reporting again', () => moved.seen.includes(33));
            // Enabling again reports the value of that moment (32 or already 33), never from the time it was off.
            const off = moved.seen.slice(moved.seen.indexOf(31) + 1, moved.seen.indexOf(33));
            assert.ok(off.every((v) => v === 32) && off.length <= 1, `values while disabled: ${moved.seen}`);
        } catch (e) {
            e.message += `\n${world.logs()}`;
            throw e;
        } finally {
            await subscription.terminate();
        }
    });

    it('the Server object reports the product and the gateway\'s state', async () => {
        const [state, build, uris, diagnostics, summary] = await t.conn.session.read([
            { nodeId: 'i=2259', attributeId: AttributeIds.Value }, // ServerStatus.State
            { nodeId: 'i=2260', attributeId: AttributeIds.Value }, // ServerStatus.BuildInfo
            { nodeId: 'i=2255', attributeId: AttributeIds.Value }, // NamespaceArray
            { nodeId: 'i=2294', attributeId: AttributeIds.Value }, // ServerDiagnostics.EnabledFlag
            { nodeId: 'i=2277', attributeId: AttributeIds.Value }, // ServerDiagnosticsSummary.CurrentSessionCount
        ]);
        assert.equal(diagnostics.value.value, true);
        assert.ok(summary.value.value >= 1, `sessions: ${summary.value.value}`);
        assert.equal(state.value.value, 0); // Running
        assert.equal(build.value.value.productName, 'TAV847 OPC UA gateway');
        const { stdout } = await world.run(PROGRAMS.gateway, ['--version']);
        assert.equal(`tav847-opcua ${build.value.value.softwareVersion}\n`, stdout);
        assert.equal(uris.value.value[1], 'urn:tav847:opcua');
    });

    it('the gateway survives a restart of the server: Bad meanwhile, then values again', async () => {
        const m = await monitor(t.conn.session, Q1, 250);
        try {
            world.hideActivation(true);
            await world.stopServer();
            await waitFor('q1 Bad after the server ended', () => m.seen.some((dv) => dv.statusCode === StatusCodes.BadNoCommunication));
            const [read] = await t.conn.session.read([{ nodeId: Q1, attributeId: AttributeIds.Value }], 0);
            assert.equal(read.statusCode, StatusCodes.BadNoCommunication);
            const mark = m.seen.length;
            world.hideActivation(false); // the bus starts the server for the gateway's next attempt
            await waitFor('q1 Good again after the restart', () => m.seen.slice(mark).some((dv) => dv.statusCode === StatusCodes.Good), { timeoutMs: 60000 });
            const [again] = await t.conn.session.read([{ nodeId: Q1, attributeId: AttributeIds.Value }], 0);
            assert.equal(again.statusCode, StatusCodes.Good);
        } catch (e) {
            e.message += `\n${world.logs()}`;
            throw e;
        } finally {
            await m.subscription.terminate();
        }
    });

    it('a new tree of the server is picked up without restarting the gateway', async () => {
        world.hideActivation(true);
        await world.stopServer();
        await world.setup([...world.instruments, 'ТАВ-913.M:3']);
        world.hideActivation(false);
        try {
            const items = await waitFor('the new branch in the gateway', async () => {
                const found = await ua.walk(t.conn.session);
                return found.some((v) => v.nodeId.startsWith('ns=1;s=TAV-913M_3.')) && found;
            }, { timeoutMs: 60000, everyMs: 500 });
            const expected = await world.opcBrowse();
            assert.deepEqual(items.map((v) => v.nodeId.replace(/^ns=1;s=/, '')).sort(), [...expected].sort());
        } catch (e) {
            e.message += `\n${world.logs()}`;
            throw e;
        }
    });

    it('a user of the users file logs in; an unknown user or a wrong password is refused', async () => {
        const added = await world.runWithInput(PROGRAMS.gateway, ['--add-user', 'operator'], 'correct horse battery\n');
        assert.equal(added.code, 0, `--add-user failed: ${added.stderr}`);
        const usersFile = path.join(world.dir, 'TAV847', 'OPCUA', 'users');
        assert.equal(fs.statSync(usersFile).mode & 0o777, 0o600);
        assert.ok(!fs.readFileSync(usersFile, 'utf8').includes('correct horse'), 'the password is stored in the clear');
        // On loopback security None is offered; the password still travels encrypted with the
        // gateway's certificate (the user token's own policy).
        const good = await ua.connect(world.endpoint, { pkiDir: path.join(world.dir, 'client'),
            user: { userName: 'operator', password: 'correct horse battery' } }).catch((e) => e);
        assert.ok(!(good instanceof Error), `a known user is refused: ${good.message}`);
        await ua.close(good);
        for (const user of [{ userName: 'intruder', password: 'correct horse battery' },
            { userName: 'operator', password: 'wrong horse battery' }]) {
            await assert.rejects(ua.connect(world.endpoint, { pkiDir: path.join(world.dir, 'client'), user }),
            /BadUserAccessDenied|BadIdentityTokenRejected|BadIdentityTokenInvalid/, `user ${user.userName} with ${user.password}`);
        }
    });

    it('an untrusted client certificate is refused and lands in rejected/; trusted, it is accepted', async () => {
        const pkiDir = path.join(world.dir, 'stranger');
        const secure = { pkiDir, mode: MessageSecurityMode.SignAndEncrypt, policy: SecurityPolicy.Basic256Sha256,
            applicationName: 'stranger' };
        await assert.rejects(ua.connect(world.endpoint, secure));
        const pki = path.join(world.dir, 'TAV847', 'OPCUA', 'pki');
        const rejected = await waitFor('the certificate in rejected/', () => {
            const files = fs.readdirSync(path.join(pki, 'rejected')).filter((f) => f.endsWith('.pem') || f.endsWith('.der'));
            return files.length > 0 && files;
        }, { timeoutMs: 5000 });
        for (const f of rejected) fs.renameSync(path.join(pki, 'rejected', f), path.join(pki, 'trusted', 'certs', f));
        // The gateway notices the trust list's change by itself.
        const accepted = await waitFor('the trusted certificate accepted', () => ua.connect(world.endpoint, secure),
            { timeoutMs: 20000, everyMs: 1000 });
        await ua.close(accepted);
    });
});
