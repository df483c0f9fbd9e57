'use strict';
// node-opcua's client as the tests use it: its certificates in a folder of the test, bounded
// connection attempts, and a walk of the gateway's TAV847 folder.
const path = require('node:path');
const {
    OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy, NodeClass, BrowseDirection,
    UserTokenType,
} = require('node-opcua');

const ROOT = 'ns=1;i=1';

// { client, session } connected to the endpoint. security: { mode, policy } (default None);
// user: { userName, password } (default anonymous); pkiDir: the client's own PKI folder.
async function connect(endpoint, { pkiDir, mode = MessageSecurityMode.None, policy = SecurityPolicy.None, user = null,
    applicationName = 'tav847-opcua-test' } = {}) {
    const clientCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(pkiDir, 'pki'),
        automaticallyAcceptUnknownCertificate: true });
    await clientCertificateManager.initialize();
    const client = OPCUAClient.create({
        applicationName,
        clientCertificateManager,
        securityMode: mode,
        securityPolicy: policy,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 60000,
    });
    try {
        await client.connect(endpoint);
        const identity = user ? { type: UserTokenType.UserName, ...user } : { type: UserTokenType.Anonymous };
        const session = await client.createSession(identity);
        return { client, session };
    } catch (e) {
        await client.disconnect().catch(() => {});
        throw e;
    }
}

async function close({ client, session }) {
    if (session) await session.close().catch(() => {});
    if (client) await client.disconnect().catch(() => {});
}

async function browseAll(session, nodeId) {
    const refs = [];
    let result = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, includeSubtypes: true,
        referenceTypeId: 'HierarchicalReferences', nodeClassMask: 0, resultMask: 63 });
    refs.push(...(result.references || []));
    while (result.continuationPoint && result.continuationPoint.length) {
        result = await session.browseNext(result.continuationPoint, false);
        refs.push(...(result.references || []));
    }
    return refs;
}

// Every variable under the TAV847 folder: [{ nodeId, browseName, path }], walking the folders.
async function walk(session, nodeId = ROOT, prefix = []) {
    const out = [];
    for (const r of await browseAll(session, nodeId)) {
        const name = r.browseName.name;
        if (r.nodeClass === NodeClass.Variable) out.push({ nodeId: r.nodeId.toString(), browseName: name, path: [...prefix, name] });
        else if (r.nodeClass === NodeClass.Object) out.push(...await walk(session, r.nodeId, [...prefix, name]));
    }
    return out;
}

// For a describe block of node:test: a World (support/harness) started and a client connected to
// its gateway before the block's tests, both ended after them. `conn` is set once connected.
function connectedWorld() {
    const { before, after } = require('node:test');
    const { World } = require('./harness');
    const state = { world: new World(), conn: null };
    before(async () => {
        try {
            await state.world.start();
            state.conn = await connect(state.world.endpoint, { pkiDir: path.join(state.world.dir, 'client') });
        } catch (e) {
            e.message += `\n${state.world.logs()}`;
            throw e;
        }
    });
    after(async () => {
        if (state.conn) await close(state.conn);
        await state.world.stop();
    });
    return state;
}

module.exports = { connect, close, walk, browseAll, connectedWorld, ROOT };
