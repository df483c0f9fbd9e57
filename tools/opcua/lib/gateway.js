'use strict';
// The gateway: an OPC UA server (node-opcua) whose TAV847 folder mirrors the OPC server on D-Bus.
const os = require('node:os');
const path = require('node:path');
const {
    OPCUAServer, OPCUACertificateManager, RegisterServerMethod, nodesets, makeApplicationUrn, Subscription,
} = require('node-opcua');
const { endpointSecurity, isLoopback } = require('./security');
const { UserStore } = require('./users');
const { DaLink } = require('./daLink');
const { SamplingGroups } = require('./samplingGroups');
const { UaMirror, NAMESPACE_URI } = require('./uaMirror');

const PRODUCT_URI = 'urn:tav847:opcua';
// Notifications per publish response when the client sets no limit: with node-opcua's 1,000 a
// subscription of many items that all change gets no more than 1,000 values per publish round
// trip. The message size the client declared still bounds each response.
const MAX_NOTIFICATIONS_PER_PUBLISH = 20000;

class Gateway {
    // options: from parseArgs; paths: from gatewayPaths; version: the product's version.
    constructor({ options, paths, version, log }) {
        this.options = options;
        this.paths = paths;
        this.version = version;
        this.log = log;
    }

    async start() {
        const o = this.options;
        Subscription.maxNotificationPerPublishHighLimit = MAX_NOTIFICATIONS_PER_PUBLISH;
        const security = endpointSecurity({ listen: o.listen, allowInsecure: o.allowInsecure, anonymous: o.anonymous });
        const serverCertificateManager = new OPCUACertificateManager({
            rootFolder: this.paths.pki, automaticallyAcceptUnknownCertificate: false,
        });
        await serverCertificateManager.initialize();
        const userCertificateManager = new OPCUACertificateManager({
            rootFolder: path.join(this.paths.root, 'userpki'), automaticallyAcceptUnknownCertificate: false,
        });
        await userCertificateManager.initialize();
        this.users = new UserStore(this.paths.users, this.log);
        const wildcard = o.listen === '0.0.0.0' || o.listen === '::';
        const hostname = wildcard ? os.hostname() : o.listen;
        this.server = new OPCUAServer({
            port: o.port,
            host: o.listen,
            hostname,
            ...security,
            serverCertificateManager,
            userCertificateManager,
            registerServerMethod: RegisterServerMethod.HIDDEN,
            skipOwnNamespace: true,
            nodeset_filename: [nodesets.standard],
            userManager: {
                isValidUserAsync: (user, password, callback) => {
                    this.users.verify(user, password).then(
                        (ok) => {
                            if (!ok) this.log(`login of user "${user}" refused`);
                            callback(null, ok);
                        },
                        (e) => callback(e));
                },
            },
            buildInfo: {
                productName: 'TAV847 OPC UA gateway',
                productUri: PRODUCT_URI,
                manufacturerName: 'TAV847',
                softwareVersion: this.version,
                buildNumber: this.version,
                buildDate: new Date(),
            },
            serverInfo: {
                applicationUri: makeApplicationUrn(os.hostname(), 'TAV847-OPCUA'),
                productUri: PRODUCT_URI,
                applicationName: { text: 'TAV847 OPC UA gateway', locale: 'en' },
            },
            serverCapabilities: {
                maxSessions: 100,
                maxSubscriptions: 1000,
                maxSubscriptionsPerSession: 100,
                maxMonitoredItems: 200000,
                maxMonitoredItemsPerSubscription: 100000,
                operationLimits: { maxNodesPerRead: 20000, maxNodesPerWrite: 1000, maxNodesPerBrowse: 5000,
                    maxMonitoredItemsPerCall: 20000 },
            },
            onCreateMonitoredItem: async (subscription, monitoredItem) =>
                this.mirror.onCreateMonitoredItem(subscription, monitoredItem),
        });
        await this.server.initialize();
        this.server.engine.addressSpace.registerNamespace(NAMESPACE_URI);

        this.groups = new SamplingGroups({
            onData: (itemId, state, rate, receivedAt) => this.mirror.onData(itemId, state, rate, receivedAt),
            log: this.log,
        });
        this.link = new DaLink({
            busOptions: { system: o.system, address: o.address },
            progID: o.progID,
            log: this.log,
            rebrowseMs: o.rebrowseSeconds * 1000,
            onTree: (tree) => {
                this.groups.setItems(tree.items.map((i) => i.itemId));
                if (this.mirror.apply(tree)) this.log(`address space: ${tree.branches.length} branches, ${tree.items.length} items`);
            },
            onConnected: (client) => {
                this.mirror.setConnected(true);
                this.groups.attach(client);
            },
            onDisconnected: () => {
                this.groups.detach();
                this.mirror.setConnected(false);
            },
        });
        this.mirror = new UaMirror({
            server: this.server,
            reader: (ids) => this.link.read(ids),
            writer: (id, value) => this.link.write(id, value),
            groups: this.groups,
            log: this.log,
        });

        await this.server.start();
        const endpoints = this.server.endpoints.flatMap((e) => e.endpointDescriptions());
        const urls = [...new Set(endpoints.map((e) => e.endpointUrl))];
        const modes = endpoints.map((e) => `${e.securityPolicyUri.split('#')[1]}/${['', 'None', 'Sign', 'SignAndEncrypt'][e.securityMode]}`);
        this.log(`listening on ${urls.join(', ')} (${[...new Set(modes)].join(', ')}; anonymous ${security.allowAnonymous ? 'accepted' : 'refused'})`);
        if (!isLoopback(o.listen) && o.allowInsecure) this.log('security None is offered on a network address (--allow-insecure)');
        this.link.start();
    }

    async stop() {
        if (this.link) await this.link.stop();
        if (this.server) await this.server.shutdown(500);
    }
}

module.exports = { Gateway };
