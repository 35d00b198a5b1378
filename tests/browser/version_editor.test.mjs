// The version editor in a real browser against a real demo engine: a new
// app and version edited, saved, exported, imported, given a build and
// submitted; failed saves that keep what was typed; the text counters with
// an input method; and screenshots of every tab in both themes.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { openPage, shotPage, waitFor } from './harness.mjs'
import { confirm, signingSuite, toastWith } from './signing_suite.mjs'
import { makeFixtures, storeFile } from './delivery_fixtures.mjs'

const suite = signingSuite()
const { data } = suite

// A page in English, nothing kept from earlier cases.
async function open(route) {
  const page = await openPage(suite.browser.context)
  await suite.reload(page, '/login')
  await page.evaluate(() => {
    localStorage.clear()
    localStorage.setItem('bc-locale', 'en')
  })
  await suite.reload(page, route)
  return page
}

const tab = (page, value) => page.locator(`[data-testid=version-tabs] [data-value=${value}]`).click()
const locItem = (page, locale) => page.locator(`[data-testid=locs-item][data-locale="${locale}"]`)
const py = (code, ...args) => execFileSync('python3', ['-c', code, ...args], { encoding: 'utf8' })

// A version of its own for a case, made through the engine.
async function newVersion(versionString, locales = []) {
  const r = await suite.engine.api('POST', '/api/account/apps/app_demo/versions', { version_string: versionString, build_number: '1', release_type: 'MANUAL', platform: 'IOS', copy_from: '' })
  assert.equal(r.status, 200, JSON.stringify(r.body))
  const id = r.body.data.id
  for (const [locale, name] of locales) {
    const l = await suite.engine.api('POST', `/api/account/versions/${id}/localizations`, { locale, name })
    assert.equal(l.status, 200, JSON.stringify(l.body))
  }
  return id
}

async function openEditor(id) {
  const page = await open(`/versions/${encodeURIComponent(id)}`)
  await page.waitForSelector('[data-testid=version-tabs]')
  return page
}

describe('version editor', () => {
  test('a new app and version: texts saved, archive out and back in, a build attached, submitted', async () => {
    const page = await open('/apps')
    await page.waitForSelector('[data-testid=app-card]')
    await page.click('[data-testid=apps-create]')
    await page.fill('[data-testid=app-form-name] input', 'Tide Log')
    await page.click('[data-testid=app-form-bundle]')
    // The bundle of the package attached below: a package of another app is refused.
    await page.keyboard.type('com.example.shop')
    await page.keyboard.press('Enter')
    await page.fill('[data-testid=app-form-sku] input', 'TIDE01')
    await page.click('[data-testid=app-form-create]')
    const card = page.locator('[data-testid=app-card]', { hasText: 'Tide Log' })
    await card.waitFor()
    await card.click()
    await page.waitForSelector('[data-testid=app-detail-page]')
    await page.click('[data-testid=app-add-version]')
    await page.fill('[data-testid=version-form-version] input', '1.4.0')
    await page.fill('[data-testid=version-form-build] input', '140')
    await page.click('[data-testid=version-form-create]')
    await page.waitForSelector('[data-testid=version-tabs]')
    const id = decodeURIComponent(page.url().split('#/versions/')[1])
    await waitFor(async () => /1\.4\.0/.test(await page.innerText('[data-testid=version-heading]')), 'the heading')
    // A new version starts prepared for submission, as App Store Connect's do.
    await waitFor(async () => (await page.innerText('[data-testid=version-subline]')) === 'Tide Log · iOS', 'the app name')
    // The state is named in the badge, its code behind it.
    assert.equal((await page.innerText('[data-testid=version-state]')).trim(), 'Prepare for submission')
    assert.equal(await page.getAttribute('[data-testid=version-state]', 'title'), 'PREPARE_FOR_SUBMISSION')

    // No language yet: add one; it is named after the app.
    await tab(page, 'locs')
    await page.waitForSelector('[data-testid=loc-none]')
    await page.click('[data-testid=locs-add]')
    await page.click('[data-testid=add-locale-select]')
    await page.getByRole('option', { name: 'en-US', exact: true }).click()
    await page.click('[data-testid=add-locale-create]')
    await page.waitForSelector('[data-testid=loc-form]')
    assert.equal(await page.inputValue('[data-testid=loc-name] input'), 'Tide Log')

    // A subtitle longer than 30 characters cannot be typed.
    await page.click('[data-testid=loc-subtitle] input')
    await page.keyboard.type('Tides, moons and harbour times for sailors')
    assert.equal(await page.inputValue('[data-testid=loc-subtitle] input'), 'Tides, moons and harbour times')
    assert.equal(await page.innerText('[data-testid=loc-subtitle] [data-testid=counter]'), '30/30')
    await page.fill('[data-testid=loc-promo] textarea', '潮汐与月相，一目了然。')
    assert.equal(await page.innerText('[data-testid=loc-promo] [data-testid=counter]'), '11/170')
    await page.fill('textarea[data-testid=loc-description]', 'Tide tables offline.')
    assert.equal(await locItem(page, 'en-US').getAttribute('data-dirty'), 'true')
    const saved = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/versions/${id}/localizations`))
    await page.click('[data-testid=loc-save]')
    const body = JSON.parse((await saved).postData())
    assert.equal(body.subtitle, 'Tides, moons and harbour times')
    assert.equal(body.promotional_text, '潮汐与月相，一目了然。')
    for (const k of ['id', 'locale', 'name', 'description', 'keywords', 'whats_new', 'support_url']) assert.ok(k in body, k)
    await toastWith(page, 'Done')
    await waitFor(async () => (await locItem(page, 'en-US').getAttribute('data-dirty')) === null, 'the saved mark')
    const stored = (await data(`/api/account/versions/${id}/localizations`)).localizations[0]
    assert.equal(stored.description, 'Tide tables offline.')

    // The archive opens in Python's zipfile and holds the saved texts.
    const scratch = mkdtempSync(join(suite.scratch, 'meta-'))
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=locs-export]')])
    // The engine's own name for the archive wins over the suggested one.
    assert.equal(download.suggestedFilename(), 'Tide_Log_1.4.0_metadata.zip')
    // The toast names the file as it was saved.
    await toastWith(page, 'Tide_Log_1.4.0_metadata.zip')
    const zipPath = join(scratch, 'out.zip')
    await download.saveAs(zipPath)
    const read = py("import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print(z.read('metadata/en-US/subtitle.txt').decode()+'|'+z.read('metadata/en-US/promotional_text.txt').decode())", zipPath)
    assert.equal(read.trim(), 'Tides, moons and harbour times|潮汐与月相，一目了然。')

    // Back in, changed by zipfile: a new description and a second locale.
    const changed = join(scratch, 'changed.zip')
    py(`import zipfile,sys
src=zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED) as out:
    for n in src.namelist():
        d=src.read(n)
        if n=='metadata/en-US/description.txt': d='Tide tables, offline and free.'.encode()
        out.writestr(n,d)
    out.writestr('metadata/ja/name.txt','潮汐ログ'.encode())
    out.writestr('metadata/ja/description.txt','潮見表'.encode())
`, zipPath, changed)
    const imported = page.waitForResponse((r) => r.url().endsWith(`/versions/${id}/metadata/import`))
    await page.setInputFiles('[data-testid=locs-import-file]', changed)
    assert.equal((await imported).status(), 200)
    await toastWith(page, 'Imported 2 locales')
    await locItem(page, 'ja').waitFor()
    await waitFor(async () => (await page.inputValue('textarea[data-testid=loc-description]')) === 'Tide tables, offline and free.', 'the imported text in the form')
    // The same file chosen twice in a row uploads twice.
    const again = page.waitForResponse((r) => r.url().endsWith(`/versions/${id}/metadata/import`))
    await page.setInputFiles('[data-testid=locs-import-file]', changed)
    assert.equal((await again).status(), 200)

    // A build from an IPA made by zipfile, stored through the files route.
    const fx = makeFixtures(mkdtempSync(join(suite.scratch, 'ipa-')))
    const file = await storeFile(suite.engine, fx.ipa, 'Tide.ipa')
    await page.reload()
    await page.waitForSelector('[data-testid=basics-form]')
    await page.click('[data-testid=basics-build-choice]')
    const option = page.getByRole('option', { name: /^Tide\.ipa · / })
    await option.click()
    const attached = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/versions/${id}/build`))
    await page.click('[data-testid=basics-attach]')
    assert.deepEqual(JSON.parse((await attached).postData()), { file_id: file.id })
    await toastWith(page, 'Attached build')
    const after = await data(`/api/account/versions/${id}`)
    assert.equal(after.build_id, file.id)
    await waitFor(async () => (await page.innerText('[data-testid=basics-current-build]')).includes(file.id), 'the current build line')

    // Submitted: the state moves on and only the withdraw action stays.
    await page.reload()
    await page.waitForSelector('[data-testid=basics-form]')
    await tab(page, 'submit')
    await page.locator('[data-testid=submit-review]').waitFor()
    assert.deepEqual(await page.locator('[data-testid=submit-row]').allInnerTexts(), ['2', '0', after.build_number, 'Manual release'])
    // Review is asked for once every check has passed: a new app misses
    // some (signing, screenshots), so the button stays off until the
    // engine reports them all passed.
    const ready = await data(`/api/account/readiness?app_id=${after.app_id}`)
    assert.ok(ready.checks.some((c) => !c.ok), 'the new app misses a check')
    assert.equal(await page.locator('[data-testid=submit-review]').isDisabled(), true)
    const passed = { ...ready, score: 100, checks: ready.checks.map((c) => ({ ...c, ok: true })) }
    await page.route('**/api/account/readiness*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: passed }) }))
    await page.reload()
    await page.waitForSelector('[data-testid=basics-form]')
    await tab(page, 'submit')
    await waitFor(async () => !(await page.locator('[data-testid=submit-review]').isDisabled()), 'submit on once every check passed')
    await page.click('[data-testid=submit-review]')
    await confirm(page)
    await toastWith(page, 'Submitted for review')
    await waitFor(async () => (await data(`/api/account/versions/${id}`)).state === 'WAITING_FOR_REVIEW', 'the engine state')
    await page.locator('[data-testid=submit-cancel]').waitFor()
    assert.equal(await page.locator('[data-testid=submit-review]').count(), 0)
    assert.equal(await page.getAttribute('[data-testid=version-state]', 'data-variant'), 'warning')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('failed saves keep what was typed and say why', async () => {
    const id = await newVersion('5.0.1', [['en-US', 'First'], ['ja', 'Ichi']])
    const page = await openEditor(id)
    // The basics: the engine refuses; the form keeps the edits.
    await page.fill('[data-testid=basics-copyright] input', '© 2026 Tide Works')
    await page.fill('textarea[data-testid=basics-notes]', 'Sign in with demo / demo')
    await page.route(`**/api/account/versions/${id}`, (r) =>
      r.request().method() === 'PATCH' ? r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: 'App Store Connect is not answering' }) }) : r.fallback(),
    )
    await page.click('[data-testid=basics-save]')
    assert.match(await page.innerText('[data-testid=basics-error]'), /App Store Connect is not answering/)
    await toastWith(page, 'App Store Connect is not answering')
    assert.equal(await page.inputValue('[data-testid=basics-copyright] input'), '© 2026 Tide Works')
    assert.equal(await page.inputValue('textarea[data-testid=basics-notes]'), 'Sign in with demo / demo')
    assert.equal((await data(`/api/account/versions/${id}`)).copyright ?? '', '')
    await page.unroute(`**/api/account/versions/${id}`)
    await page.click('[data-testid=basics-save]')
    await waitFor(async () => (await page.locator('[data-testid=basics-error]').count()) === 0, 'the error to clear')
    await waitFor(async () => (await data(`/api/account/versions/${id}`)).copyright === '© 2026 Tide Works', 'the stored copyright')

    // A localization: the failed save keeps the texts, and edits to another
    // locale survive the save of this one.
    await tab(page, 'locs')
    await page.fill('[data-testid=loc-name] input', 'First, edited')
    await locItem(page, 'ja').click()
    await page.fill('[data-testid=loc-subtitle] input', '潮の満ち引き')
    let refuse = true
    await page.route(`**/api/account/versions/${id}/localizations`, (r) =>
      refuse && r.request().method() === 'POST' ? r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'subtitle refused by the store' }) }) : r.fallback(),
    )
    await page.click('[data-testid=loc-save]')
    assert.match(await page.innerText('[data-testid=loc-error]'), /subtitle refused by the store/)
    assert.equal(await page.inputValue('[data-testid=loc-subtitle] input'), '潮の満ち引き')
    assert.equal(await locItem(page, 'ja').getAttribute('data-dirty'), 'true')
    refuse = false
    await page.click('[data-testid=loc-save]')
    await waitFor(async () => (await locItem(page, 'ja').getAttribute('data-dirty')) === null, 'ja saved')
    assert.equal(await locItem(page, 'en-US').getAttribute('data-dirty'), 'true')
    await locItem(page, 'en-US').click()
    assert.equal(await page.inputValue('[data-testid=loc-name] input'), 'First, edited')
    const stored = (await data(`/api/account/versions/${id}/localizations`)).localizations
    assert.deepEqual(stored.map((l) => [l.locale, l.name, l.subtitle]), [['en-US', 'First', ''], ['ja', 'Ichi', '潮の満ち引き']])

    // An in-app purchase the engine refuses keeps its dialog open.
    await tab(page, 'iaps')
    await page.click('[data-testid=iap-add]')
    await page.fill('[data-testid=iap-product] input', 'com.tide.pro')
    const iapPosts = []
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/apps/app_demo/iaps') && iapPosts.push(r.url()))
    await page.click('[data-testid=iap-create]')
    // The missing name is refused at its field before anything is sent.
    await page.locator('[data-testid=iap-form] [data-testid=field-error]', { hasText: 'This field is required.' }).waitFor()
    assert.deepEqual(iapPosts, [])
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=iap-product] input'), 'com.tide.pro')
    await page.fill('[data-testid=iap-name] input', 'Tide Pro')
    await page.click('[data-testid=iap-type]')
    await page.getByRole('option', { name: 'Non-Consumable' }).click()
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/apps/app_demo/iaps'))
    await page.click('[data-testid=iap-create]')
    assert.deepEqual(JSON.parse((await sent).postData()), { product_id: 'com.tide.pro', reference_name: 'Tide Pro', type: 'NON_CONSUMABLE', price_point: '0.99' })
    await page.locator('[data-testid=iap-row]', { hasText: 'com.tide.pro' }).waitFor()
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a failed read of the purchases stands in their tab with a Retry, and adding one waits for a read', async () => {
    const id = await newVersion('5.0.4')
    const page = await openPage(suite.browser.context)
    await page.route('**/api/account/apps/app_demo/iaps', (r) =>
      r.request().method() === 'GET'
        ? r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ code: 'UPSTREAM_ERROR', message: 'asc GET /v1/apps/1/inAppPurchasesV2: HTTP 500', logs: [] }) })
        : r.fallback(),
    )
    await suite.reload(page, '/login')
    await page.evaluate(() => {
      localStorage.clear()
      localStorage.setItem('bc-locale', 'en')
    })
    await suite.reload(page, `/versions/${encodeURIComponent(id)}`)
    await page.waitForSelector('[data-testid=version-tabs]')
    await tab(page, 'iaps')
    const pane = page.locator('[data-testid=version-pane-iaps]')
    await pane.locator('[data-testid=panel-read-error]').waitFor()
    assert.equal(await pane.locator('[data-testid=iap-add]').isDisabled(), true)
    assert.equal(await page.locator('[data-testid=version-tabs] [data-value=iaps]').innerText(), 'In-app purchases', 'no count of purchases never read')
    assert.doesNotMatch(await pane.innerText(), /No in-app purchases/, 'an empty list never read')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `version-iaps-read-failed-${theme}`)
    }
    await page.unroute('**/api/account/apps/app_demo/iaps')
    await pane.locator('[data-testid=panel-read-retry]').click()
    const stored = await data('/api/account/apps/app_demo/iaps')
    await waitFor(async () => (await pane.locator('[data-testid=iap-row]').count()) === stored.length, `${stored.length} purchases`)
    assert.equal(await pane.locator('[data-testid=iap-add]').isDisabled(), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('an input method composing past the limit is cut only when it ends', async () => {
    const id = await newVersion('5.0.2', [['zh-Hans', '潮汐']])
    const page = await openEditor(id)
    await tab(page, 'locs')
    const input = '[data-testid=loc-subtitle] input'
    await page.fill(input, '一二三四五六七八九十一二三四五六七八九十一二三四五六七八')
    assert.equal(await page.innerText('[data-testid=loc-subtitle] [data-testid=counter]'), '28/30')
    await page.focus(input)
    await page.keyboard.press('End')
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Input.imeSetComposition', { text: 'chao', selectionStart: 4, selectionEnd: 4 })
    // While composing nothing is cut: the reading stays whole.
    assert.equal(await page.inputValue(input), '一二三四五六七八九十一二三四五六七八九十一二三四五六七八chao')
    await cdp.send('Input.insertText', { text: '潮汐表' })
    await waitFor(async () => (await page.inputValue(input)) === '一二三四五六七八九十一二三四五六七八九十一二三四五六七八潮汐', 'the cut after the composition')
    assert.equal(await page.innerText('[data-testid=loc-subtitle] [data-testid=counter]'), '30/30')
    await cdp.detach()
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('batch translation: targets, the source never among them, nothing sent without one, the engine refusal shown', async () => {
    const id = await newVersion('5.0.3', [['en-US', 'Tide'], ['ja', 'Ichi']])
    const page = await openEditor(id)
    await tab(page, 'locs')
    await page.click('[data-testid=locs-translate]')
    await page.waitForSelector('[data-testid=translate-dialog] dialog[open], dialog[open]')
    const posts = []
    page.on('request', (r) => r.method() === 'POST' && r.url().includes('/translate') && posts.push(r))
    await page.click('[data-testid=translate-start]')
    await toastWith(page, 'Select at least one target locale')
    assert.equal(posts.length, 0)
    await page.click('[data-testid=translate-all]')
    const checked = await page.locator('[data-testid=translate-targets] input[type=checkbox]:checked').count()
    const all = await page.locator('[data-testid=translate-targets] input[type=checkbox]').count()
    assert.equal(checked, all - 1)
    assert.equal(await page.locator('[data-testid=translate-targets] [data-locale="en-US"] input').isChecked(), false)
    await page.click('[data-testid=translate-none]')
    await page.fill('[data-testid=translate-filter] input', 'ZH')
    assert.equal(await page.locator('[data-testid=translate-targets] input[type=checkbox]').count(), 2)
    await page.locator('[data-testid=translate-targets] [data-locale="zh-Hans"] input').check()
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/versions/${id}/localizations/translate`))
    await page.click('[data-testid=translate-start]')
    assert.deepEqual(JSON.parse((await sent).postData()), { source_locale: 'en-US', target_locales: ['zh-Hans'], fields: ['name', 'subtitle', 'description', 'keywords', 'whats_new'], overwrite: false })
    // The demo engine has no translation service: the console's sentence
    // for it, naming the settings, shows in the dialog, which stays open
    // with the choices made.
    await page.locator('[data-testid=translate-error]', { hasText: 'No translation service is set up' }).waitFor()
    assert.match(await page.innerText('[data-testid=translate-error]'), /VELLUMAR_TRANSLATE_URL/)
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.locator('[data-testid=translate-targets] [data-locale="zh-Hans"] input').isChecked(), true)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('screenshots of every tab in light and dark', async () => {
    const id = await newVersion('6.0.0', [['en-US', 'Tide Log'], ['ja', '潮汐ログ'], ['zh-Hans', '潮汐日志']])
    await suite.engine.api('POST', `/api/account/versions/${id}/localizations`, { locale: 'en-US', subtitle: 'Tides for sailors', description: 'Tide tables offline.', keywords: 'tide,moon,sea', promotional_text: 'Now with moon phases.', whats_new: 'Faster charts.', support_url: 'https://example.com/support' })
    const page = await openEditor(id)
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      await suite.reload(page, `/versions/${encodeURIComponent(id)}`)
      await page.waitForSelector('[data-testid=basics-form]')
      await shotPage(page, `version-editor-basic-${theme}`)
      for (const t of ['locs', 'shots', 'iaps', 'submit']) {
        await tab(page, t)
        await page.waitForSelector(`[data-testid=version-pane-${t}]`)
        await shotPage(page, `version-editor-${t}-${theme}`)
      }
      await tab(page, 'locs')
      await page.click('[data-testid=locs-translate]')
      await shotPage(page, `version-editor-translate-${theme}`)
      await page.keyboard.press('Escape')
      await tab(page, 'iaps')
      await page.click('[data-testid=iap-add]')
      await shotPage(page, `version-editor-iap-dialog-${theme}`)
      await page.keyboard.press('Escape')
    }
    await page.close()
  })
})
