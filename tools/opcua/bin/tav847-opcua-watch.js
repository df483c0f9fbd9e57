#!/usr/bin/env node
'use strict';
// tav847-opcua-watch: a small OPC UA client that prints the values of items as they change,
// ITEMID<TAB>VALUE<TAB>STATUS<TAB>SOURCE TIME STAMP per line.
//
//   tav847-opcua-watch [--endpoint URL] [--rate MS] [--seconds S] ITEMID...
const path = require('node:path');
const os = require('node:os');
const fs = require('node:fs');

const USAGE = 'usage: tav847-opcua-watch [--endpoint opc.tcp://127.0.0.1:4840] [--rate MS] [--seconds S] ITEMID...\n';

async function main() {
    let endpoint = 'opc.tcp://127.0.0.1:4840';
    let rate = 1000;
    let seconds = 0;
    const items = [];
    const argv = process.argv.slice(2);
    for (let k = 0; k < argv.length; ++k) {
        const a = argv[k];
        if (a === '--help') { process.stdout.write(USAGE); return 0; }
        if (a === '--endpoint' || a === '--rate' || a === '--seconds') {
            const v = argv[++k];
            if (v === undefined) throw new Error(`${a} needs a value`);
            if (a === '--endpoint') endpoint = v;
            else if (!/^\d+(\.\d+)?$/.test(v)) throw new Error(`bad value for ${a}: ${v}`);
            else if (a === '--rate') rate = Number(v);
            else seconds = Number(v);
        } else if (a.startsWith('--')) {
            throw new Error(`unknown option ${a}`);
        } else {
            items.push(a);
        }
    }
    if (items.length === 0) throw new Error('no item given');
    const {
        OPCUAClient, OPCUACertificateManager, AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItem,
    } = require('node-opcua');
    // The client's own certificate lives in a folder of its own, made for this run.
    const pki = fs.mkdtempSync(path.join(os.tmpdir(), 'tav847-opcua-watch-'));
    const clientCertificateManager = new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
    const client = OPCUAClient.create({ applicationName: 'tav847-opcua-watch', clientCertificateManager, endpointMustExist: false,
        connectionStrategy: { maxRetry: 10, initialDelay: 200, maxDelay: 1000 } });
    let session;
    try {
        await client.connect(endpoint);
        session = await client.createSession();
        const subscription = ClientSubscription.create(session, { requestedPublishingInterval: Math.min(rate, 500),
            requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 600, publishingEnabled: true });
        for (const id of items) {
            const item = ClientMonitoredItem.create(subscription, { nodeId: `ns=1;s=${id}`, attributeId: AttributeIds.Value },
                { samplingInterval: rate, queueSize: 10 }, TimestampsToReturn.Both);
            item.on('changed', (dv) => {
                const stamp = dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : '';
                process.stdout.write(`${id}\t${dv.value.value}\t${dv.statusCode.name}\t${stamp}\n`);
            });
        }
        await new Promise((resolve) => {
            if (seconds > 0) setTimeout(resolve, seconds * 1000);
            process.once('SIGINT', resolve);
            process.once('SIGTERM', resolve);
        });
        await subscription.terminate();
    } finally {
        if (session) await session.close().catch(() => {});
        await client.disconnect().catch(() => {});
        fs.rmSync(pki, { recursive: true, force: true });
    }
    return 0;
}

main().then((code) => process.exit(code), (e) => {
    process.stderr.write(`tav847-opcua-watch: ${e.message}\n`);
    process.exit(2);
});
