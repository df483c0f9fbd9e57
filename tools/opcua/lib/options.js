'use strict';
// The command line of tav847-opcua.

const USAGE = `usage: tav847-opcua [OPTIONS]
       tav847-opcua --add-user NAME      add a user or change a user's password
       tav847-opcua --remove-user NAME   remove a user

An OPC UA server that serves the items of the TAV847 OPC server: browse, read, subscribe, write.

Options:
  --port N            TCP port of the endpoint (default 4840)
  --listen ADDRESS    address to listen on (default 127.0.0.1)
  --server PROGID     the OPC server (default TAV847_OPCServer.DA2.1)
  --system            use the system bus (default: the session bus)
  --address ADDR      use the bus at this D-Bus address
  --allow-insecure    offer security None also when not listening on loopback
  --allow-anonymous   accept anonymous users also when not listening on loopback
  --no-anonymous      refuse anonymous users also on loopback
  --rebrowse S        walk the server's address space again every S seconds (default 60, 0: only
                      when connecting)
  --version           print the version
  --help              this text

Files, in the data folder DataDir ($TAV847_APPDATA/TAV847/, else $XDG_DATA_HOME/TAV847/, else
~/.local/share/TAV847/):
  OPCUA/pki/          certificates: own/ (the gateway's, made on first start), trusted/certs/
                      (client certificates accepted), rejected/ (refused ones land here),
                      issuers/ (certificate authorities)
  OPCUA/users         users and salted password hashes (mode 0600), kept by --add-user
`;

class UsageError extends Error {}

function parseArgs(argv) {
    const o = {
        port: 4840, listen: '127.0.0.1', progID: 'TAV847_OPCServer.DA2.1', system: false, address: null,
        allowInsecure: false, anonymous: null, rebrowseSeconds: 60, addUser: null, removeUser: null,
        help: false, version: false,
    };
    for (let k = 0; k < argv.length; ++k) {
        const a = argv[k];
        const value = () => {
            if (k + 1 >= argv.length) throw new UsageError(`${a} needs a value (see --help)`);
            return argv[++k];
        };
        const number = (min, max) => {
            const text = value();
            const n = Number(text);
            if (!/^\d+$/.test(text) || n < min || n > max) throw new UsageError(`bad value for ${a}: ${text} (${min}..${max})`);
            return n;
        };
        switch (a) {
            case '--port': o.port = number(1, 65535); break;
            case '--listen': o.listen = value(); break;
            case '--server': o.progID = value(); break;
            case '--system': o.system = true; break;
            case '--address': o.address = value(); break;
            case '--allow-insecure': o.allowInsecure = true; break;
            case '--allow-anonymous': o.anonymous = true; break;
            case '--no-anonymous': o.anonymous = false; break;
            case '--rebrowse': o.rebrowseSeconds = number(0, 86400); break;
            case '--add-user': o.addUser = value(); break;
            case '--remove-user': o.removeUser = value(); break;
            case '--help': case '-h': o.help = true; break;
            case '--version': o.version = true; break;
            default: throw new UsageError(`unknown option ${a} (see --help)`);
        }
    }
    for (const name of [o.addUser, o.removeUser]) {
        if (name !== null && !/^[^\s:]{1,64}$/.test(name)) {
            throw new UsageError(`bad user name "${name}": 1 to 64 characters, no spaces and no ":"`);
        }
    }
    return o;
}

module.exports = { parseArgs, UsageError, USAGE };
