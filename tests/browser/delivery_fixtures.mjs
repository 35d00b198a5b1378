// Files as real tools make them, for the delivery pages: an IPA written by
// Python's zipfile and plistlib with a bare Mach-O executable and a profile
// signed by openssl cms, the same profile on its own, a password-protected
// PKCS#12 from openssl pkcs12, a property list from plistlib, and a text
// file the console must refuse.
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const UDIDS = ['00008120-0011223344556677', '00008030-001A2B3C4D5E6F70', '1A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D']
export const P12_PASSWORD = 'open sesame'

const PROFILE_PY = `
import plistlib, sys, datetime
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
p = {'AppIDName': 'Shop', 'Name': 'Shop Ad Hoc', 'UUID': '6F1D2C3B-4A59-4E6F-8A7B-9C0D1E2F3A4B',
     'TeamIdentifier': ['T1ABCDE234'], 'TeamName': 'Example Team', 'Platform': ['iOS'],
     'CreationDate': now - datetime.timedelta(days=30),
     'ExpirationDate': now + datetime.timedelta(days=int(sys.argv[2]), hours=12),
     'ProvisionedDevices': sys.argv[3].split(','),
     'Entitlements': {'application-identifier': 'T1ABCDE234.com.example.shop', 'get-task-allow': False,
                      'keychain-access-groups': ['T1ABCDE234.*']}}
open(sys.argv[1], 'wb').write(plistlib.dumps(p))
`

const IPA_PY = `
import plistlib, zipfile, struct, sys, os
info = {'CFBundleIdentifier': 'com.example.shop', 'CFBundleShortVersionString': '2.4.0', 'CFBundleVersion': '318',
        'CFBundleExecutable': 'Shop', 'CFBundleName': 'Shop', 'MinimumOSVersion': '15.0',
        'NSCameraUsageDescription': 'Scan receipts', 'UIBackgroundModes': ['remote-notification']}
exe = struct.pack('<IiiIIIII', 0xfeedfacf, 0x0100000c, 0, 2, 0, 0, 0, 0)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('Payload/Shop.app/Info.plist', plistlib.dumps(info))
    z.writestr('Payload/Shop.app/Shop', exe)
    z.write(sys.argv[2], 'Payload/Shop.app/embedded.mobileprovision')
    pad = int(sys.argv[3])
    if pad:
        # Incompressible bytes stored as they are, so the upload takes a while.
        z.writestr(zipfile.ZipInfo('Payload/Shop.app/Assets.car'), os.urandom(pad), compress_type=zipfile.ZIP_STORED)
`

const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] })

// Makes every fixture in dir; `padBytes` adds a second, larger IPA.
export function makeFixtures(dir, { padBytes = 0, profileDays = 5 } = {}) {
  run('python3', ['-c', PROFILE_PY, join(dir, 'profile.plist'), String(profileDays), UDIDS.join(',')])
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'signer.key', '-out', 'signer.pem', '-days', '2', '-subj', '/CN=Profile Signer'], dir)
  run('openssl', ['cms', '-sign', '-binary', '-nodetach', '-outform', 'DER', '-in', 'profile.plist', '-signer', 'signer.pem', '-inkey', 'signer.key', '-out', 'Shop_AdHoc.mobileprovision'], dir)
  run('python3', ['-c', IPA_PY, join(dir, 'Shop.ipa'), join(dir, 'Shop_AdHoc.mobileprovision'), '0'])
  if (padBytes) run('python3', ['-c', IPA_PY, join(dir, 'Shop-large.ipa'), join(dir, 'Shop_AdHoc.mobileprovision'), String(padBytes)])
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'push.key', '-out', 'push.pem', '-days', '365', '-subj', '/CN=Apple Push Services: com.example.shop/OU=T1ABCDE234/O=Example Team/C=US'], dir)
  run('openssl', ['pkcs12', '-export', '-inkey', 'push.key', '-in', 'push.pem', '-out', 'push.p12', '-passout', `pass:${P12_PASSWORD}`], dir)
  const sha1 = run('openssl', ['x509', '-in', 'push.pem', '-noout', '-fingerprint', '-sha1'], dir).toString().trim().split('=')[1]
  run('python3', ['-c', "import plistlib,sys; open(sys.argv[1],'wb').write(plistlib.dumps([{'CFBundleURLName': 'shop', 'CFBundleURLSchemes': ['shop']}, 'plain', 42]))", join(dir, 'Schemes.plist')])
  writeFileSync(join(dir, 'notes.txt'), 'release notes\n')
  return {
    ipa: join(dir, 'Shop.ipa'),
    largeIpa: padBytes ? join(dir, 'Shop-large.ipa') : undefined,
    profile: join(dir, 'Shop_AdHoc.mobileprovision'),
    p12: join(dir, 'push.p12'),
    p12Sha1: sha1,
    plist: join(dir, 'Schemes.plist'),
    notes: join(dir, 'notes.txt'),
  }
}

// Stores a file through the engine's upload route, as the command-line
// program does, and returns the file record.
export async function storeFile(engine, path, name) {
  const form = new FormData()
  form.append('file', new Blob([readFileSync(path)]), name)
  const r = await fetch(engine.url + '/api/files', { method: 'POST', body: form })
  const body = await r.json()
  if (r.status !== 200) throw new Error(`upload ${name}: ${r.status} ${JSON.stringify(body)}`)
  return body.data.file
}
