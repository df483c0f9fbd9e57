'use strict';
const { test, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addUser, removeUser, loadUsers, UserStore, UsersFileError } = require('../lib/users');

let dir;
let file;
beforeEach(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tav847-users-'));
    file = path.join(dir, 'OPCUA', 'users');
});
afterEach(() => fs.rmSync(dir, { recursive: true, force: true }));

test('an added user logs in with its password only; the file is private and holds no password', async () => {
    assert.equal(await addUser(file, 'operator', 'correct horse'), false);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.ok(!fs.readFileSync(file, 'utf8').includes('correct horse'));
    const store = new UserStore(file, () => {});
    assert.equal(await store.verify('operator', 'correct horse'), true);
    assert.equal(await store.verify('operator', 'correct horsE'), false);
    assert.equal(await store.verify('intruder', 'correct horse'), false);
    assert.equal(await store.verify('operator', ''), false);
});

test('adding a user again changes its password; removing ends its logins', async () => {
    await addUser(file, 'operator', 'first password');
    await addUser(file, 'engineer', 'other password');
    assert.equal(await addUser(file, 'operator', 'second password'), true);
    const store = new UserStore(file, () => {});
    assert.equal(await store.verify('operator', 'first password'), false);
    assert.equal(await store.verify('operator', 'second password'), true);
    assert.equal(removeUser(file, 'operator'), true);
    assert.equal(removeUser(file, 'operator'), false);
    assert.equal(await store.verify('operator', 'second password'), false, 'the store did not see the change');
    assert.equal(await store.verify('engineer', 'other password'), true);
});

test('the same password gets a different salt and hash per user', async () => {
    await addUser(file, 'a', 'same password');
    await addUser(file, 'b', 'same password');
    const users = loadUsers(file);
    assert.notDeepEqual(users.get('a').salt, users.get('b').salt);
    assert.notDeepEqual(users.get('a').hash, users.get('b').hash);
});

test('a short password is refused', async () => {
    await assert.rejects(addUser(file, 'operator', 'short'), /at least 8 characters/);
});

for (const mode of [0o640, 0o604, 0o620, 0o666]) {
    test(`a users file of mode ${mode.toString(8)} is refused and admits nobody`, async () => {
        await addUser(file, 'operator', 'correct horse');
        fs.chmodSync(file, mode);
        assert.throws(() => loadUsers(file), (e) => e instanceof UsersFileError && /may be read or written by others/.test(e.message) && e.message.includes('chmod 600'));
        const messages = [];
        const store = new UserStore(file, (m) => messages.push(m));
        assert.equal(await store.verify('operator', 'correct horse'), false);
        assert.match(messages.join('\n'), /no user can log in/);
    });
}

test('a malformed line is refused with its line number', async () => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '# comment\noperator:plain:secret\n', { mode: 0o600 });
    assert.throws(() => loadUsers(file), /line 2/);
});

test('no users file: nobody logs in', async () => {
    const store = new UserStore(file, () => {});
    assert.equal(await store.verify('operator', 'anything at all'), false);
});
