// The sign-in page, overview, accounts and settings pages in a real browser
// against a real engine in demo mode. Where an engine route is not served
// yet the page's side of the exchange is checked against a stubbed reply.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { generateKeyPairSync } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { SHOTS, openPage, servesAbsent, settled, startBrowser, startEngine, waitFor } from './harness.mjs'

let engine
let browser

before(async () => {
  engine = await startEngine()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await engine?.stop()
})

let loads = 0
const load = (page, route) => page.goto(`${engine.url}/?load=${++loads}#${route}`)

async function fresh(route) {
  const page = await openPage(browser.context)
  await load(page, '/login')
  await page.evaluate(() => localStorage.clear())
  await load(page, route)
  return page
}

// The demo seed's account, active again (another case may have signed out).
async function demoAccount() {
  const r = await engine.api('POST', '/api/accounts/acct_demo/activate')
  assert.equal(r.status, 200, JSON.stringify(r.body))
}

const toast = (page, text) => page.locator('[data-sonner-toast]', { hasText: text })
const waitToast = (page, text) => waitFor(async () => (await toast(page, text).count()) > 0, `a toast with ${text}`)
const json = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ data }) })

// Requests of the page to one engine route, with their bodies.
function record(page, suffix) {
  const seen = []
  page.on('request', (r) => {
    const u = new URL(r.url())
    if ((u.pathname + u.search).startsWith(suffix) || u.pathname === suffix) seen.push({ method: r.method(), url: u.pathname + u.search, body: r.postData() })
  })
  return seen
}

describe('sign-in page', () => {
  test('a key file fills the key fields: JSON with its members, .p8 as the key alone', async () => {
    const page = await fresh('/login')
    await page.waitForSelector('[data-testid=login-page]')
    await page.click('[data-testid=login-tabs] [data-value=apikey]')
    const doc = { keyId: 'KEY1234567', issuerId: '69a6de70-0000-47e3-e053-5b8c7c11a4d1', teamId: 'TEAM123456', private_key: '-----BEGIN PRIVATE KEY-----\nMIG\n-----END PRIVATE KEY-----' }
    await page.setInputFiles('[data-testid=login-p8-file]', { name: 'key.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) })
    const value = (id) => page.inputValue(`[data-testid=${id}] input, textarea[data-testid=${id}], [data-testid=${id}] textarea`)
    await waitFor(async () => (await value('login-key-id')) === 'KEY1234567', 'the key ID')
    assert.equal(await value('login-issuer-id'), doc.issuerId)
    assert.equal(await value('login-team-id'), 'TEAM123456')
    assert.equal(await value('login-p8'), doc.private_key)
    assert.equal(await page.locator('[data-testid=login-p8-file-name]').innerText(), 'key.json')

    // A .p8 file replaces the key and leaves the typed IDs alone.
    const pem = '-----BEGIN PRIVATE KEY-----\nOTHER\n-----END PRIVATE KEY-----\n'
    await page.setInputFiles('[data-testid=login-p8-file]', { name: 'AuthKey_X.p8', mimeType: 'text/plain', buffer: Buffer.from(pem) })
    await waitFor(async () => (await value('login-p8')) === pem.trim(), 'the private key')
    assert.equal(await value('login-key-id'), 'KEY1234567')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a form missing what its method needs warns and sends nothing', async () => {
    const page = await fresh('/login')
    await page.waitForSelector('[data-testid=login-page]')
    const sent = record(page, '/api/login')
    await page.click('[data-testid=login-submit]')
    await waitToast(page, '请填写 Apple ID 与密码（或 App 专用密码）')
    await page.click('[data-testid=login-tabs] [data-value=web]')
    await page.click('[data-testid=login-submit]')
    await waitToast(page, '请粘贴 Portal Cookie')
    await page.click('[data-testid=login-tabs] [data-value=apikey]')
    await page.click('[data-testid=login-submit]')
    await waitToast(page, '请粘贴或导入 .p8 / AuthKey_*.json')
    await page.fill('[data-testid=login-p8] textarea, textarea[data-testid=login-p8]', '-----BEGIN PRIVATE KEY-----')
    await page.click('[data-testid=login-submit]')
    await waitToast(page, '请填写 Key ID 与 Issuer ID')
    assert.deepEqual(sent, [])
    await page.close()
  })

  test('each method sends only its own fields, and a refusal shows the engine message', async () => {
    const page = await fresh('/login')
    await page.waitForSelector('[data-testid=login-page]')
    const bodies = []
    await page.route('**/api/login', async (r) => {
      bodies.push(JSON.parse(r.request().postData()))
      await r.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ code: 'BAD_CREDENTIALS', error: 'x', message: 'Apple ID 或密码错误' }) })
    })
    const { privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' })
    const pem = privateKey.export({ type: 'pkcs8', format: 'pem' })
    await page.fill('[data-testid=login-password] input', 'hunter2-app-password')
    await page.click('[data-testid=login-submit]')
    await waitToast(page, 'Apple ID 或密码错误')
    await page.click('[data-testid=login-tabs] [data-value=apikey]')
    await page.fill('[data-testid=login-key-id] input', 'KEY1234567')
    await page.fill('[data-testid=login-issuer-id] input', 'issuer-1')
    await page.fill('textarea[data-testid=login-p8], [data-testid=login-p8] textarea', pem)
    await page.click('[data-testid=login-submit]')
    await waitFor(() => bodies.length === 2, 'the key sign-in')
    assert.deepEqual(Object.keys(bodies[0]).sort(), ['app_specific', 'apple_id', 'display_name', 'mode', 'password', 'remember'])
    assert.equal(bodies[0].password, 'hunter2-app-password')
    assert.equal(bodies[1].mode, 'apikey')
    assert.ok(!JSON.stringify(bodies[1]).includes('hunter2'), 'the password travelled with the key sign-in')
    assert.deepEqual(Object.keys(bodies[1]).sort(), ['api_key_json', 'display_name', 'issuer_id', 'key_id', 'mode', 'p8', 'remember', 'team_id'])
    // The form keeps what was typed.
    assert.equal(await page.inputValue('[data-testid=login-key-id] input'), 'KEY1234567')
    await page.close()
  })

  test('a two-factor reply opens the code dialog and the code completes the sign-in', async () => {
    const page = await fresh('/login?redirect=/settings')
    await page.waitForSelector('[data-testid=login-page]')
    const submitted = []
    await page.route('**/api/login', (r) => r.fulfill(json({ requires_2fa: true, session_id: 'sess-1' })))
    await page.route('**/api/2fa/submit', async (r) => {
      submitted.push(JSON.parse(r.request().postData()))
      if (submitted.length === 1) return r.fulfill({ status: 400, contentType: 'application/json', body: '{"message":"验证码错误"}' })
      await engine.api('POST', '/api/accounts/acct_demo/activate')
      return r.fulfill(json({ account: { id: 'acct_demo', display_name: 'Demo Developer' } }))
    })
    await page.fill('[data-testid=login-password] input', 'pw')
    await page.click('[data-testid=login-submit]')
    await page.waitForSelector('[data-testid=twofa-code]')
    assert.ok(await page.locator('[data-testid=twofa-resend]').isVisible())
    await page.fill('[data-testid=twofa-code] input', '1234567')
    assert.equal(await page.inputValue('[data-testid=twofa-code] input'), '123456')
    await page.click('[data-testid=twofa-confirm]')
    await waitToast(page, '验证码错误')
    assert.ok(await page.locator('[data-testid=twofa-code]').isVisible())
    await page.click('[data-testid=twofa-confirm]')
    await waitFor(() => page.url().endsWith('#/settings'), 'the page asked for')
    assert.equal(submitted[1].session_id, 'sess-1')
    assert.equal(submitted[1].code, '123456')
    assert.equal(submitted[1].mode, 'app')
    await page.close()
  })

  test('a saved account signs in and returns to the page asked for', async () => {
    await demoAccount()
    const out = await engine.api('POST', '/api/logout', {})
    assert.equal(out.status, 200)
    const page = await fresh('/accounts')
    await waitFor(() => page.url().includes('#/login?redirect=/accounts'), 'the sign-in page')
    await page.click('[data-testid=saved-account-acct_demo]')
    await waitFor(() => page.url().endsWith('#/accounts'), 'the accounts page')
    await waitToast(page, '已切换到 Demo Developer')
    await page.waitForSelector('[data-testid=accounts-page]')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the live banner clears the demo address, demo mode puts it back', async () => {
    const page = await fresh('/login')
    await page.waitForSelector('[data-testid=login-page]')
    const field = () => page.inputValue('[data-testid=login-apple-id] input')
    assert.equal(await field(), 'demo@example.com')
    await page.click('[data-testid=mode-switch]')
    await waitFor(async () => (await field()) === '', 'the demo address to go')
    await waitToast(page, '已切换至正式模式')
    await page.click('[data-testid=mode-switch]')
    await waitFor(async () => (await field()) === 'demo@example.com', 'the demo address to return')
    assert.equal((await engine.api('GET', '/api/settings/mode')).body.data.mode, 'demo')
    await page.close()
  })
})

describe('overview', () => {
  test('counts, readiness, the six newest files and a forced refresh', async () => {
    await demoAccount()
    const page = await openPage(browser.context)
    const asked = []
    const files = Array.from({ length: 12 }, (_, i) => ({ id: `f${i}`, name: `file${i}.${i === 0 ? 'pkg' : 'ipa'}`, kind: i === 0 ? 'pkg' : 'ipa', size: 1536, created_at: '2026-03-07T09:05:00Z' }))
    const lists = { apps: [{ id: 'app_1' }, { id: 'app_2' }], certs: [{}, {}, {}], devices: [{}], profiles: [] }
    await page.route(/\/api\/(account\/(apps|certs|devices|profiles|readiness)|files)(\?|$)/, (r) => {
      const u = new URL(r.request().url())
      asked.push(u.pathname + u.search)
      if (u.pathname === '/api/files') return r.fulfill(json(files))
      if (u.pathname === '/api/account/readiness')
        return r.fulfill(json({ score: 50, checks: [{ key: 'icon', ok: true, title: 'Icon' }, { key: 'shots', ok: false, title: 'Screenshots', hint: 'Add screenshots' }] }))
      return r.fulfill(json(lists[u.pathname.split('/').pop()]))
    })
    await load(page, '/')
    await page.waitForSelector('[data-testid=dashboard]')
    const count = (k) => page.locator(`[data-testid=count-${k}] [data-testid=count-value]`).innerText()
    await waitFor(async () => (await count('files')) === '12', 'the counters')
    assert.deepEqual([await count('apps'), await count('certs'), await count('devices'), await count('profiles')], ['2', '3', '1', '0'])
    await waitFor(async () => (await page.locator('[data-testid=readiness-check]').count()) === 2, 'the readiness checks')
    assert.equal(await page.locator('[data-testid=readiness-score]').innerText(), '50%')
    assert.ok(asked.includes('/api/account/readiness?app_id=app_1'))
    assert.equal(await page.locator('[data-testid=recent-file]').count(), 6)
    assert.match(await page.locator('[data-testid=recent-file]').first().innerText(), /file0\.pkg\s+pkg\s+1\.5 KB\s+2026-03-07/)
    assert.match(await page.locator('[data-testid=dashboard-welcome]').innerText(), /^欢迎回来，Demo Developer · Example Studio$/)

    asked.length = 0
    await page.click('[data-testid=dashboard-refresh]')
    await waitFor(() => asked.length >= 6, 'the forced load')
    for (const k of ['apps', 'certs', 'devices', 'profiles']) assert.ok(asked.includes(`/api/account/${k}?refresh=1`), k)
    assert.ok(asked.includes('/api/files'))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the counters equal the demo seed', async (t) => {
    const routes = ['/api/account/apps', '/api/account/certs', '/api/account/devices', '/api/account/profiles', '/api/files']
    for (const r of routes) if (!(await engine.has('GET', r))) return t.skip(`GET ${r} is not served by this engine yet`)
    await demoAccount()
    const want = []
    for (const r of routes) {
      const reply = await engine.api('GET', r)
      want.push(String(Array.isArray(reply.body?.data) ? reply.body.data.length : 0))
    }
    const page = await fresh('/')
    await page.waitForSelector('[data-testid=dashboard]')
    const counts = () => page.locator('[data-testid=count-value]').allInnerTexts()
    await waitFor(async () => JSON.stringify(await counts()) === JSON.stringify(want), `counters ${want}`)
    await page.close()
  })
})

describe('accounts page', () => {
  test('issues, exports and deletes the key and saves the fallback account', async () => {
    await demoAccount()
    const page = await openPage(browser.context)
    const calls = []
    let keys = []
    await page.route(/\/api\/account\/apikeys/, async (r) => {
      const req = r.request()
      const u = new URL(req.url())
      calls.push({ method: req.method(), url: u.pathname + u.search, body: req.postData() })
      if (u.pathname.endsWith('/create')) {
        keys = [{ key_id: 'NEWKEY1234', issuer_id: 'issuer-9', has_key: true }]
        return r.fulfill(json({ key_id: 'NEWKEY1234' }))
      }
      if (u.pathname.endsWith('/export'))
        return r.fulfill({ status: 200, contentType: 'application/octet-stream', body: '-----BEGIN PRIVATE KEY-----\n' })
      if (req.method() === 'DELETE') {
        keys = []
        return r.fulfill(json({ deleted: true }))
      }
      return r.fulfill(json({ keys }))
    })
    const fallback = record(page, '/api/account/fallback')
    await load(page, '/accounts')
    await page.waitForSelector('[data-testid=account-card-acct_demo]')

    await page.click('[data-testid=apikey-create]')
    await page.fill('[data-testid=apikey-nickname] input', '   ')
    await page.click('[data-testid=apikey-create-confirm]')
    await waitToast(page, '已成功签发并保存 API Key: NEWKEY1234')
    const created = calls.find((c) => c.url.endsWith('/create'))
    assert.deepEqual(JSON.parse(created.body), { nickname: 'Vellumar Key', roles: ['ADMIN'], all_apps: true })
    await page.waitForSelector('[data-testid=apikey-row]')

    const download = page.waitForEvent('download')
    await page.click('[data-testid=apikey-export-p8]')
    assert.equal((await download).suggestedFilename(), 'AuthKey.p8')
    await waitToast(page, '导出: AuthKey.p8')
    assert.ok(calls.some((c) => c.url === '/api/account/apikeys/export?format=p8'))

    await page.click('[data-testid=apikey-delete]')
    await page.locator('dialog[open] button', { hasText: '删除' }).click()
    await waitFor(async () => (await page.locator('[data-testid=apikey-row]').count()) === 0, 'the key to go')
    assert.ok(calls.some((c) => c.method === 'DELETE'))

    await page.click('[data-testid=fallback-save]')
    await waitToast(page, '混合备选账号已更新')
    assert.deepEqual(JSON.parse(fallback[0].body), { fallback_account_id: '', global: true })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a key file fills the import dialog, and the add dialog names its key file', async () => {
    await demoAccount()
    const page = await openPage(browser.context)
    const imports = []
    const logins = []
    await page.route('**/api/account/apikeys/import', async (r) => {
      imports.push(JSON.parse(r.request().postData()))
      await r.fulfill(json({ imported: true }))
    })
    await page.route('**/api/login', async (r) => {
      logins.push(JSON.parse(r.request().postData()))
      await r.fulfill({ status: 400, contentType: 'application/json', body: '{"message":"私钥格式无效"}' })
    })
    await load(page, '/accounts')
    await page.waitForSelector('[data-testid=accounts-page]')
    const doc = JSON.stringify({ key_id: 'IMPORT1234', issuer_id: 'issuer-7', key: '-----BEGIN PRIVATE KEY-----\nQQ\n-----END PRIVATE KEY-----' })
    const file = { name: 'AuthKey_IMPORT1234.json', mimeType: 'application/json', buffer: Buffer.from(doc) }

    await page.click('[data-testid=apikey-import]')
    await page.setInputFiles('[data-testid=import-p8-file]', file)
    await waitFor(async () => (await page.inputValue('[data-testid=import-key-id] input')) === 'IMPORT1234', 'the key ID')
    await page.click('[data-testid=import-confirm]')
    await waitToast(page, '操作成功')
    assert.deepEqual(imports[0], {
      key_id: 'IMPORT1234',
      issuer_id: 'issuer-7',
      team_id: '',
      p8: '-----BEGIN PRIVATE KEY-----\nQQ\n-----END PRIVATE KEY-----',
      json: doc,
      file_name: 'AuthKey_IMPORT1234.json',
    })

    await page.click('[data-testid=accounts-add]')
    await page.fill('[data-testid=login-password] input', 'typed-but-not-chosen')
    await page.click('[data-testid=login-tabs] [data-value=apikey]')
    await page.setInputFiles('[data-testid=login-p8-file]', file)
    await waitFor(async () => (await page.inputValue('[data-testid=login-key-id] input')) === 'IMPORT1234', 'the key ID')
    await page.click('[data-testid=account-add-submit]')
    await waitToast(page, '私钥格式无效')
    assert.equal(logins[0].api_key_file, 'AuthKey_IMPORT1234.json')
    assert.equal(logins[0].api_key_json, doc)
    assert.ok(!('password' in logins[0]) && !('app_specific' in logins[0]))
    // The dialog stays open with what was typed.
    assert.equal(await page.inputValue('[data-testid=login-key-id] input'), 'IMPORT1234')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('an egress failure shows its text in place of the address', async () => {
    await demoAccount()
    const page = await openPage(browser.context)
    await page.route('**/api/settings/network/egress', (r) => r.fulfill({ status: 502, contentType: 'application/json', body: '{"message":"dial tcp: no route"}' }))
    await load(page, '/accounts')
    await page.click('[data-testid=egress-check]')
    const line = page.locator('[data-testid=egress-result]')
    await line.waitFor()
    assert.equal(await line.innerText(), 'dial tcp: no route')
    assert.match(await line.getAttribute('class'), /text-danger/)
    await page.close()
  })
})

describe('settings page', () => {
  test('saves a proxy, refuses a bad one saying why, tests one against a loopback listener', async () => {
    await demoAccount()
    const listener = createServer((s) => s.destroy())
    await new Promise((r) => listener.listen(0, '127.0.0.1', r))
    const port = listener.address().port
    const page = await fresh('/settings')
    await page.waitForSelector('[data-testid=settings-page]')

    await page.fill('[data-testid=proxy-input] input', 'ftp://127.0.0.1:1')
    await page.click('[data-testid=proxy-save]')
    await waitToast(page, '代理地址无效')

    await page.fill('[data-testid=proxy-input] input', `http://127.0.0.1:${port}`)
    await page.click('[data-testid=proxy-test]')
    await page.locator('[data-testid=proxy-result]', { hasText: /连接成功，延迟 \d+ ms/ }).waitFor()
    await page.click('[data-testid=proxy-save]')
    await waitFor(async () => (await page.locator('[data-testid=proxy-status]').innerText()) === '已启用', 'the proxy to be on')
    assert.equal((await engine.api('GET', '/api/settings/network')).body.data.proxy, `http://127.0.0.1:${port}`)

    // A listener that went away fails the test in the page, not in a toast.
    await new Promise((r) => listener.close(r))
    await page.click('[data-testid=proxy-test]')
    await page.locator('[data-testid=proxy-result] [role=alert]', { hasText: /refused|connect/i }).waitFor()

    await page.click('[data-testid=proxy-clear]')
    await waitFor(async () => (await page.locator('[data-testid=proxy-status]').innerText()) === '未启用', 'the proxy to be off')
    assert.equal((await engine.api('GET', '/api/settings/network')).body.data.proxy, '')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('records agreements', async () => {
    await demoAccount()
    const page = await fresh('/settings')
    await page.waitForSelector('[data-testid=agreement-terms]')
    await page.click('[data-testid=agreement-terms] input[type=checkbox]')
    await page.click('[data-testid=agreements-save]')
    await waitFor(async () => (await page.locator('[data-testid=agreement-terms] [data-testid=agreement-state]').innerText()) === '已同意', 'the agreement to be accepted')
    const rows = (await engine.api('GET', '/api/settings/agreements')).body.data
    assert.equal(rows.find((a) => a.id === 'terms').accepted, true)
    assert.equal(rows.find((a) => a.id === 'privacy').accepted, false)
    await page.close()
  })

  test('the translation key is sent once and only shown masked', async () => {
    await demoAccount()
    const page = await openPage(browser.context)
    await servesAbsent(page, ['GET /api/settings/translate'])
    let info = { url: '', model: '', api_key_masked: '', has_api_key: false, configured: false, env_fallback: { url_set: false, key_set: false } }
    const puts = []
    await page.route('**/api/settings/translate', async (r) => {
      if (r.request().method() === 'PUT') {
        const body = JSON.parse(r.request().postData())
        puts.push(body)
        info = body.clear_api_key
          ? { ...info, api_key_masked: '', has_api_key: false, configured: false }
          : { ...info, url: body.url, model: body.model, api_key_masked: 'sk-t…2345', has_api_key: true, configured: true, effective_model: body.model }
      }
      return r.fulfill(json(info))
    })
    await load(page, '/settings')
    await page.waitForSelector('[data-testid=translate-key]')
    await page.fill('[data-testid=translate-url] input', ' http://127.0.0.1:9/v1/chat/completions ')
    await page.fill('[data-testid=translate-model] input', 'test-model')
    await page.fill('[data-testid=translate-key] input', 'sk-test-12345')
    await page.click('[data-testid=translate-save]')
    await waitFor(async () => (await page.inputValue('[data-testid=translate-key] input')) === '', 'the key field to empty')
    assert.deepEqual(puts[0], { url: 'http://127.0.0.1:9/v1/chat/completions', model: 'test-model', api_key: 'sk-test-12345' })
    assert.equal(await page.getAttribute('[data-testid=translate-key] input', 'placeholder'), '已配置（sk-t…2345）')
    assert.equal(await page.getAttribute('[data-testid=translate-key] input', 'type'), 'password')
    assert.ok(!(await page.locator('[data-testid=settings-page]').innerText()).includes('sk-test-12345'))
    await page.click('[data-testid=translate-clear]')
    await waitFor(() => puts.length === 2, 'the key to be cleared')
    assert.deepEqual(puts[1], { url: 'http://127.0.0.1:9/v1/chat/completions', model: 'test-model', clear_api_key: true })
    await page.close()
  })

  test('advanced JSON: a parse error stays in the page, valid JSON is saved', async () => {
    await demoAccount()
    const page = await fresh('/settings')
    await page.waitForSelector('[data-testid=advanced-json]')
    const sent = record(page, '/api/settings/advanced')
    const area = 'textarea[data-testid=advanced-json], [data-testid=advanced-json] textarea'
    await page.fill(area, '{"concurrency": ')
    await page.click('[data-testid=advanced-save]')
    const section = page.locator('[data-testid=settings-advanced]')
    // Chromium's own parser message, under the field.
    await section.getByText('Unexpected end of JSON input').waitFor()
    assert.equal(sent.filter((s) => s.method === 'PUT').length, 0)

    await page.fill(area, '{"concurrency": 6}')
    await page.click('[data-testid=advanced-save]')
    await waitFor(() => sent.some((s) => s.method === 'PUT'), 'the save')
    await waitFor(async () => (await engine.api('GET', '/api/settings/advanced')).body.data.advanced.concurrency === 6, 'the stored value')
    assert.deepEqual(JSON.parse(sent.find((s) => s.method === 'PUT').body), { concurrency: 6 })
    await page.close()
  })
})

describe('screenshots', () => {
  test('each page in light and dark', async () => {
    mkdirSync(SHOTS, { recursive: true })
    await demoAccount()
    const page = await openPage(browser.context)
    await page.setViewportSize({ width: 1280, height: 860 })
    const pages = [
      ['login', '/login', 'login-page'],
      ['dashboard', '/', 'dashboard'],
      ['accounts', '/accounts', 'accounts-page'],
      ['settings', '/settings', 'settings-page'],
    ]
    await load(page, '/login')
    await page.evaluate(() => localStorage.clear())
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      for (const [name, route, id] of pages) {
        await load(page, route)
        await page.waitForSelector(`[data-testid=${id}]`)
        await page.waitForLoadState('networkidle')
        await settled(page)
        await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`), fullPage: name === 'settings' })
      }
    }
    await page.close()
  })
})
describe('sign-in against the engine', () => {
  test('every tab signs in and lands where it was sent', async (t) => {
    if (!(await engine.has('POST', '/api/login', {}))) return t.skip('POST /api/login is not served by this engine yet')
    const { privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' })
    const pem = privateKey.export({ type: 'pkcs8', format: 'pem' })
    const tabs = [
      ['app', async (p) => {
        await p.fill('[data-testid=login-apple-id] input', 'tab-app@example.com')
        await p.fill('[data-testid=login-password] input', 'pw')
      }, 'tab-app@example.com'],
      ['web', async (p) => {
        await p.fill('[data-testid=login-web-apple-id] input', 'tab-web@example.com')
        await p.fill('textarea[data-testid=login-cookie], [data-testid=login-cookie] textarea', 'myacinfo=demo; dqsid=demo')
      }, 'tab-web@example.com'],
      ['apikey', async (p) => {
        await p.fill('[data-testid=login-key-id] input', 'TABKEY1234')
        await p.fill('[data-testid=login-issuer-id] input', '69a6de70-1111-47e3-e053-5b8c7c11a4d1')
        await p.fill('textarea[data-testid=login-p8], [data-testid=login-p8] textarea', pem)
      }, 'TABKEY1234'],
      ['free', async (p) => {
        await p.fill('[data-testid=login-free-apple-id] input', 'tab-free@example.com')
      }, 'tab-free@example.com'],
    ]
    for (const [tab, fill, name] of tabs) {
      const page = await fresh('/login?redirect=/settings')
      await page.waitForSelector('[data-testid=login-page]')
      await page.click(`[data-testid=login-tabs] [data-value=${tab}]`)
      await fill(page)
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/login'))
      await page.click('[data-testid=login-submit]')
      const r = await reply
      assert.equal(r.status(), 200, `${tab}: ${await r.text()}`)
      await waitFor(() => page.url().endsWith('#/settings'), `${tab}: the page asked for`)
      await waitToast(page, '已连接')
      const id = (await engine.api('GET', '/api/identity')).body.data.account
      assert.ok([id.apple_id, id.key_id, id.display_name].includes(name), `${tab}: ${JSON.stringify(id)}`)
      assert.deepEqual(page.errors, [])
      await page.close()
    }
  })
})
