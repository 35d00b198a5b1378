// The app page's builds, app information, purchases, pricing and
// availability, and privacy panels in a real browser against a real demo
// engine: what each sends and stores, engine failures shown in the panel with
// the form left as it was, numbers no price can be refused before sending,
// and screenshots of every panel in both themes.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { openPage, shotPage, waitFor } from './harness.mjs'
import { choose, confirm, menu, signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const APP = 'app_demo'
const api = (path) => `/api/account/apps/${APP}${path}`

// A new page on the app's tab, in English and the theme asked for.
async function openTab(tab, { theme = 'light', before } = {}) {
  const page = await openPage(suite.browser.context)
  await suite.reload(page, '/login')
  await page.evaluate((t) => {
    localStorage.clear()
    localStorage.setItem('bc-locale', 'en')
    localStorage.setItem('color-scheme', t)
  }, theme)
  if (before) await before(page)
  await suite.reload(page, `/apps/${APP}`)
  await page.click(`[data-testid=app-tabs] [data-value=${tab}]`)
  await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
  return page
}

async function setTheme(page, tab, theme) {
  await page.evaluate((t) => localStorage.setItem('color-scheme', t), theme)
  await suite.reload(page, `/apps/${APP}`)
  await page.click(`[data-testid=app-tabs] [data-value=${tab}]`)
  await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
}

// Both themes of a panel once `ready` says it has settled.
async function shots(page, tab, name, ready) {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, tab, theme)
    await ready()
    await shotPage(page, `${name}-${theme}`)
  }
}

const sent = (page, method, path) =>
  page.waitForRequest((r) => r.method() === method && new URL(r.url()).pathname === path)

// An engine failure for one method of one route, worded as the engine words
// it, with the stable reason it writes beside a refusal it knows.
const refuse = (page, method, path, status, message, reason) =>
  page.route((url) => url.pathname === path, (r) =>
    r.request().method() === method
      ? r.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ code: 'BAD_REQUEST', error: message, message, ...(reason ? { reason } : {}) }) })
      : r.fallback(),
  )

describe('builds panel', () => {
  test('compliance set on a build goes to the engine, and the list shows the new state', async () => {
    const page = await openTab('builds')
    const row = page.locator('[data-testid=build-row]', { hasText: 'build_110' })
    await row.waitFor()
    // Named in the console's language, the code kept beside the name.
    assert.equal((await row.locator('[data-testid=build-compliance]').innerText()).trim(), 'Pending')
    assert.equal(await row.locator('[data-testid=build-compliance]').getAttribute('data-code'), 'PENDING')
    assert.equal(await row.locator('[data-testid=build-compliance]').getAttribute('data-variant'), 'warning')
    assert.equal((await row.locator('[data-testid=build-state]').innerText()).trim(), 'Valid')
    assert.match(await row.innerText(), /1\.1\.0 \(110\)/)
    await row.locator('[data-testid=build-compliance-edit]').click()
    assert.equal(await page.isChecked('[data-testid=compliance-encryption] input'), false)
    assert.match(await page.innerText('[data-testid=compliance-state]'), /Pending/)
    await shotPage(page, 'panel-builds-compliance-light')
    await page.check('[data-testid=compliance-encryption] input')
    await choose(page, 'compliance-state', 'APPROVED')
    await page.fill('[data-testid=compliance-notes]', 'Uses HTTPS only')
    const post = sent(page, 'POST', api('/builds/build_110/compliance'))
    const reread = page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith(api('/builds')))
    // A double click sends once.
    await page.dblclick('[data-testid=compliance-save]')
    assert.deepEqual(JSON.parse((await post).postData()), {
      uses_non_exempt_encryption: true, compliance_state: 'APPROVED', compliance_notes: 'Uses HTTPS only',
    })
    await reread
    await toastWith(page, 'Done')
    await waitFor(async () => (await row.locator('[data-testid=build-compliance]').getAttribute('data-code')) === 'APPROVED', 'the new state')
    assert.equal((await row.locator('[data-testid=build-compliance]').innerText()).trim(), 'Approved')
    const stored = (await suite.data(api('/builds'))).find((b) => b.id === 'build_110')
    assert.equal(stored.compliance_state, 'APPROVED')
    assert.equal(stored.uses_non_exempt_encryption, true)
    assert.equal(stored.compliance_notes, 'Uses HTTPS only')
    assert.equal(await page.locator('dialog[open]').count(), 0)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused compliance save keeps the dialog and its form and says why', async () => {
    const page = await openTab('builds', {
      before: (p) => refuse(p, 'POST', api('/builds/build_100/compliance'), 409, 'build is still processing, try again once App Store Connect has it'),
    })
    const row = page.locator('[data-testid=build-row]', { hasText: 'build_100' })
    await row.locator('[data-testid=build-compliance-edit]').click()
    await page.fill('[data-testid=compliance-notes]', 'kept')
    await page.click('[data-testid=compliance-save]')
    await page.waitForSelector('[data-testid=compliance-error]')
    assert.match(await page.innerText('[data-testid=compliance-error]'), /still processing/)
    await toastWith(page, 'still processing')
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=compliance-notes]'), 'kept')
    await shotPage(page, 'panel-builds-error-light')
    await page.close()
  })

  test('screenshots', async () => {
    const page = await openTab('builds')
    await shots(page, 'builds', 'panel-builds', () => page.waitForSelector('[data-testid=build-row]'))
    await page.close()
  })
})

describe('app information panel', () => {
  test('a save sends the whole form, typed category included, and the engine keeps it', async () => {
    const page = await openTab('info')
    await waitFor(async () => (await page.innerText('[data-testid=info-name]')).trim() !== '—', 'the read')
    await page.fill('[data-testid=info-form-subtitle] input', 'Notes that float')
    // A category typed by hand goes out as typed.
    await page.click('[data-testid=info-form-primary]')
    await page.keyboard.type('MY_OWN_CATEGORY')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('Enter')
    await choose(page, 'info-form-secondary', '—')
    await page.fill('[data-testid=info-form-copyright] input', '© 2026 Harbor')
    await choose(page, 'info-age-violence_realistic', 'Frequent / intense')
    await choose(page, 'info-form-kids', 'Ages 6–8')
    await page.check('[data-testid=info-age-web] input')
    const patch = sent(page, 'PATCH', api('/info'))
    await page.dblclick('[data-testid=info-save]')
    const body = JSON.parse((await patch).postData())
    await toastWith(page, 'App information saved')
    assert.equal(body.subtitle, 'Notes that float')
    assert.equal(body.primary_category, 'MY_OWN_CATEGORY')
    assert.equal(body.secondary_category, '')
    assert.equal(body.copyright, '© 2026 Harbor')
    assert.deepEqual(Object.keys(body).sort(), [
      'age_rating', 'content_rights', 'copyright', 'name', 'primary_category', 'primary_locale', 'privacy_choices_url',
      'privacy_policy_url', 'secondary_category', 'subtitle',
    ])
    assert.equal(Object.keys(body.age_rating).length, 16)
    assert.equal(body.age_rating.violence_realistic, 'FREQUENT_OR_INTENSE')
    assert.equal(body.age_rating.kids_age_band, 'SIX_TO_EIGHT')
    assert.equal(body.age_rating.unrestricted_web_access, true)
    assert.equal(body.age_rating.contests, 'NONE')
    const stored = await suite.data(api('/info'))
    assert.equal(stored.subtitle, 'Notes that float')
    assert.equal(stored.primary_category, 'MY_OWN_CATEGORY')
    assert.equal(stored.age_rating.violence_realistic, 'FREQUENT_OR_INTENSE')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused save leaves the form as typed; a failed read changes nothing', async () => {
    const page = await openTab('info', { before: (p) => refuse(p, 'PATCH', api('/info'), 400, 'subtitle is too long') })
    await waitFor(async () => (await page.innerText('[data-testid=info-name]')).trim() !== '—', 'the read')
    // Within the console's own limit of 30, so the engine is asked and refuses.
    await page.fill('[data-testid=info-form-subtitle] input', 'x'.repeat(30))
    await page.click('[data-testid=info-save]')
    await toastWith(page, 'subtitle is too long')
    await page.locator('[data-testid=info-error]', { hasText: 'subtitle is too long' }).waitFor()
    assert.equal(await page.inputValue('[data-testid=info-form-subtitle] input'), 'x'.repeat(30))
    await refuse(page, 'GET', api('/info'), 502, 'App Store Connect is down')
    // The refresh would put the stored values back over the edits: it asks.
    await page.click('[data-testid=info-refresh]')
    await confirm(page)
    await toastWith(page, 'App Store Connect is down')
    assert.equal(await page.inputValue('[data-testid=info-form-subtitle] input'), 'x'.repeat(30))
    await page.close()
  })

  test('screenshots', async () => {
    const page = await openTab('info')
    await shots(page, 'info', 'panel-info', () =>
      waitFor(async () => (await page.innerText('[data-testid=info-name]')).trim() !== '—', 'the read'))
    await page.close()
  })
})

describe('purchases panel', () => {
  test('a purchase created in the dialog shows in the list and is stored; its price schedule and localization go out', async () => {
    const page = await openTab('iap')
    await page.waitForSelector('[data-testid=iap-panel] [data-testid=table-empty], [data-testid=iap-row]')
    await page.click('[data-testid=iap-add]')
    await page.fill('[data-testid=iap-form-product] input', 'com.example.demo.coins')
    await page.fill('[data-testid=iap-form-reference] input', 'Coin Pack')
    await page.fill('[data-testid=iap-form-display] input', 'Coins')
    await page.fill('[data-testid=iap-form-price] input', '1.99')
    await choose(page, 'iap-form-type', 'Non-consumable')
    const post = sent(page, 'POST', api('/iaps'))
    await page.dblclick('[data-testid=iap-form-save]')
    assert.deepEqual(JSON.parse((await post).postData()), {
      product_id: 'com.example.demo.coins', reference_name: 'Coin Pack', display_name: 'Coins', description: '', type: 'NON_CONSUMABLE', price_point: '1.99',
    })
    const row = page.locator('[data-testid=iap-row]', { hasText: 'Coin Pack' })
    await row.waitFor()
    assert.match(await row.innerText(), /com\.example\.demo\.coins/)
    const stored = (await suite.data(api('/iaps'))).filter((i) => i.product_id === 'com.example.demo.coins')
    assert.equal(stored.length, 1)
    assert.equal(stored[0].type, 'NON_CONSUMABLE')

    // Price schedule: the territory's tiers, and a typed price as typed.
    // The dialog opens on the purchase's own territory.
    const points = page.waitForRequest((r) => r.url().includes(`/iaps/${stored[0].id}/price-points?territory=${stored[0].territory || 'USA'}`))
    await menu(page, row, 'iap-menu', 'price')
    await points
    const jpn = page.waitForRequest((r) => r.url().includes('price-points?territory=JPN'))
    await choose(page, 'iap-price-territory', 'JPN')
    await jpn
    await page.click('[data-testid=iap-price-tier]')
    await page.keyboard.type('-5')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('Enter')
    let priced = false
    page.on('request', (r) => r.method() === 'PUT' && r.url().endsWith('/price') && (priced = true))
    await page.click('[data-testid=iap-price-save]')
    await page.locator('[data-testid=iap-price-dialog] [data-testid=field-error]').waitFor()
    assert.match(await page.innerText('[data-testid=iap-price-dialog] [data-testid=field-error]'), /below 0/)
    assert.equal(priced, false)
    await shotPage(page, 'panel-iap-price-light')
    await page.keyboard.press('Escape')
    await page.locator('dialog[open]').waitFor({ state: 'detached' }).catch(() => {})

    await menu(page, row, 'iap-menu', 'locs')
    assert.equal(await page.inputValue('[data-testid=iap-loc-name] input'), 'Coins')
    await page.fill('[data-testid=iap-loc-locale] input', 'ja')
    await page.fill('[data-testid=iap-loc-name] input', 'コイン')
    const put = sent(page, 'PUT', api(`/iaps/${stored[0].id}/localizations`))
    await page.click('[data-testid=iap-loc-save]')
    assert.deepEqual(JSON.parse((await put).postData()), { locale: 'ja', name: 'コイン', description: '' })
    await page.locator('[data-testid=iap-loc-row]', { hasText: 'ja · コイン' }).waitFor()
    // The dialog stays open for the next one.
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a create the engine refuses keeps the dialog and the typed form; a negative price is refused before sending', async () => {
    const page = await openTab('iap')
    const before = (await suite.data(api('/iaps'))) || []
    await page.click('[data-testid=iap-add]')
    await page.fill('[data-testid=iap-form-reference] input', 'No Product')
    await page.fill('[data-testid=iap-form-price] input', '-0.99')
    let posted = false
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith(api('/iaps')) && (posted = true))
    await page.click('[data-testid=iap-form-save]')
    await page.locator('[data-testid=iap-form] [data-testid=field-error]').waitFor()
    assert.equal(posted, false)
    await page.fill('[data-testid=iap-form-price] input', '0.99')
    // No product id: refused at its field before sending.
    await page.click('[data-testid=iap-form-save]')
    await page.locator('[data-testid=iap-form] [data-testid=field-error]', { hasText: 'This field is required.' }).waitFor()
    assert.equal(posted, false)
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=iap-form-reference] input'), 'No Product')
    assert.equal(await page.inputValue('[data-testid=iap-form-price] input'), '0.99')
    assert.equal(((await suite.data(api('/iaps'))) || []).length, before.length)
    await shotPage(page, 'panel-iap-error-light')
    await page.close()
  })

  test('a subscription group is created from its dialog', async () => {
    const page = await openTab('iap')
    await page.click('[data-testid=iap-group-add]')
    assert.equal(await page.isDisabled('[data-testid=iap-group-save]'), true)
    await page.fill('[data-testid=iap-group-name] input', '  Premium Plans ')
    const post = sent(page, 'POST', api('/subscription-groups'))
    await page.click('[data-testid=iap-group-save]')
    assert.deepEqual(JSON.parse((await post).postData()), { reference_name: 'Premium Plans' })
    await page.locator('[data-testid=iap-group-row]', { hasText: 'Premium Plans' }).waitFor()
    await page.close()
  })

  test('screenshots', async () => {
    const page = await openTab('iap')
    await shots(page, 'iap', 'panel-iap', () => page.waitForSelector('[data-testid=iap-row]'))
    await page.click('[data-testid=iap-add]')
    await shotPage(page, 'panel-iap-dialog-dark')
    await page.close()
  })
})

describe('pricing and availability panel', () => {
  test('a price change is stored and the amounts follow; a negative typed price is refused before sending', async () => {
    const page = await openTab('pricing')
    await waitFor(async () => /USD/.test(await page.innerText('[data-testid=price-point]')), 'the price read')
    await choose(page, 'price-point', 'USD 4.99')
    await choose(page, 'price-base', 'Japan (JPN)')
    const put = sent(page, 'PUT', api('/price'))
    await page.dblclick('[data-testid=price-save]')
    assert.deepEqual(JSON.parse((await put).postData()), { currency: 'USD', price_point: '4.99', base_territory: 'JPN' })
    await toastWith(page, 'Done')
    await waitFor(async () => /4\.99 USD/.test(await page.innerText('[data-testid=price-customer]')), 'the customer price')
    const stored = await suite.data(api('/price'))
    assert.equal(stored.price_point, '4.99')
    assert.equal(stored.base_territory, 'JPN')

    let puts = 0
    page.on('request', (r) => r.method() === 'PUT' && r.url().endsWith(api('/price')) && puts++)
    await page.click('[data-testid=price-point]')
    await page.keyboard.type('-3')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('Enter')
    await page.click('[data-testid=price-save]')
    await page.locator('[data-testid=price-form] [data-testid=field-error]').waitFor()
    assert.equal(puts, 0)
    assert.equal((await suite.data(api('/price'))).price_point, '4.99')
    await page.close()
  })

  test('an availability change: one country picked out of ALL, pre-order with a date kept when switched off', async () => {
    const page = await openTab('pricing')
    await page.waitForSelector('[data-testid=territory-chip][data-code=ALL]')
    await page.fill('[data-testid=territory-search]', 'japan')
    assert.deepEqual(await page.locator('[data-testid=territory-option]').evaluateAll((els) => els.map((e) => e.dataset.code)), ['JPN'])
    await page.click('[data-testid=territory-option][data-code=JPN]')
    await page.fill('[data-testid=territory-search]', 'FRA')
    await page.click('[data-testid=territory-option][data-code=FRA]')
    assert.deepEqual(await page.locator('[data-testid=territory-chip]').evaluateAll((els) => els.map((e) => e.dataset.code)), ['JPN', 'FRA'])
    assert.equal((await page.innerText('[data-testid=territory-count]')).trim(), '2')
    await page.fill('[data-testid=territory-search]', 'zzzz')
    await page.locator('[data-testid=territory-list]', { hasText: 'No data' }).waitFor()
    assert.equal(await page.locator('[data-testid=territory-option]').count(), 0)
    await page.fill('[data-testid=territory-search]', '')
    await page.click('[data-testid=territory-chip][data-code=FRA] button')
    await page.check('[data-testid=avail-preorder] input')
    await page.fill('[data-testid=avail-release] input', '2026-12-31')
    await page.uncheck('[data-testid=avail-preorder] input')
    assert.equal(await page.locator('[data-testid=avail-release]').count(), 0)
    await page.uncheck('[data-testid=avail-new] input')
    const put = sent(page, 'PUT', api('/availability'))
    await page.dblclick('[data-testid=avail-save]')
    const body = JSON.parse((await put).postData())
    assert.deepEqual(body.territories, ['JPN'])
    assert.equal(body.release_date, '2026-12-31')
    assert.equal(body.pre_order, false)
    assert.equal(body.available_in_new_territories, false)
    await toastWith(page, 'Done')
    const stored = await suite.data(api('/availability'))
    assert.deepEqual(stored.territories, ['JPN'])
    assert.equal(stored.available_in_new_territories, false)
    assert.equal(stored.release_date, '2026-12-31')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused save keeps the form and says why; a load with one failed read applies nothing', async () => {
    const page = await openTab('pricing', {
      before: (p) => refuse(p, 'PUT', api('/availability'), 400, 'territories is empty: send ["ALL"] to sell in every territory', 'territories_required'),
    })
    await page.waitForSelector('[data-testid=territory-chip]')
    const chips = async () => page.locator('[data-testid=territory-chip]').evaluateAll((els) => els.map((e) => e.dataset.code))
    const was = await chips()
    // ALL selected: toggling ALL empties the selection, and that is what goes out.
    if (!was.includes('ALL')) await page.click('[data-testid=territory-option][data-code=ALL]')
    await page.click('[data-testid=territory-option][data-code=ALL]')
    assert.deepEqual(await chips(), [])
    const put = sent(page, 'PUT', api('/availability'))
    await page.click('[data-testid=avail-save]')
    assert.deepEqual(JSON.parse((await put).postData()).territories, [])
    await toastWith(page, 'Choose at least one territory.')
    assert.deepEqual(await chips(), [])
    await shotPage(page, 'panel-pricing-error-light')

    // One of the four reads fails: the forms keep what they showed.
    await refuse(page, 'GET', '/api/account/territories', 502, 'territory list unavailable')
    await page.click('[data-testid=pricing-refresh]')
    await confirm(page)
    await toastWith(page, 'territory list unavailable')
    assert.deepEqual(await chips(), [])
    await page.close()
  })

  test('screenshots', async () => {
    const page = await openTab('pricing')
    await shots(page, 'pricing', 'panel-pricing', () => page.waitForSelector('[data-testid=territory-chip]'))
    await page.close()
  })
})

describe('privacy panel', () => {
  test('a privacy save sends the rows with their purposes split, and the flags they imply; publish follows', async () => {
    const page = await openTab('privacy')
    await page.waitForSelector('[data-testid=privacy-published]')
    // Demo mode shows no live notice.
    assert.equal(await page.locator('[data-testid=privacy-live-notice]').count(), 0)
    assert.equal(await page.isDisabled('[data-testid=privacy-add]'), true)
    await choose(page, 'privacy-category', 'Email Address')
    await page.click('[data-testid=privacy-add]')
    await choose(page, 'privacy-category', 'Crash Data')
    await page.click('[data-testid=privacy-add]')
    // The same one twice adds one row.
    await choose(page, 'privacy-category', 'Crash Data')
    await page.click('[data-testid=privacy-add]')
    assert.equal(await page.locator('[data-testid=privacy-row]').count(), 2)
    assert.equal(await page.isChecked('[data-testid=privacy-collected] input'), true)
    const email = page.locator('[data-testid=privacy-row]', { hasText: 'EmailAddress' })
    await email.locator('[data-testid=privacy-purposes] input').fill(' ANALYTICS, ,APP_FUNCTIONALITY ,')
    await email.locator('[data-testid=privacy-used-tracking] input').check()
    await email.locator('[data-testid=privacy-linked] input').check()
    assert.equal(await page.isChecked('[data-testid=privacy-tracking] input'), true)
    await page.uncheck('[data-testid=privacy-collected] input')
    await page.uncheck('[data-testid=privacy-tracking] input')
    await shotPage(page, 'panel-privacy-rows-light')
    const put = sent(page, 'PUT', api('/data-usages'))
    await page.dblclick('[data-testid=privacy-save]')
    const body = JSON.parse((await put).postData())
    assert.deepEqual(body, {
      collected: true,
      tracking: true,
      items: [
        { category: 'NSPrivacyCollectedDataTypeEmailAddress', purposes: ['ANALYTICS', 'APP_FUNCTIONALITY'], linked_to_user: true, used_for_tracking: true },
        { category: 'NSPrivacyCollectedDataTypeCrashData', purposes: ['APP_FUNCTIONALITY'], linked_to_user: false, used_for_tracking: false },
      ],
    })
    await toastWith(page, 'Done')
    const stored = await suite.data(api('/data-usages'))
    assert.equal(stored.items.length, 2)
    assert.equal(stored.tracking, true)

    // A deleted row comes back on Refresh before saving.
    await page.locator('[data-testid=privacy-row]', { hasText: 'CrashData' }).locator('[data-testid=privacy-remove]').click()
    assert.equal(await page.locator('[data-testid=privacy-row]').count(), 1)
    await page.click('[data-testid=privacy-refresh]')
    await confirm(page)
    await waitFor(async () => (await page.locator('[data-testid=privacy-row]').count()) === 2, 'the rows again')

    const pub = sent(page, 'POST', api('/privacy/publish'))
    await page.click('[data-testid=privacy-publish]')
    assert.equal((await pub).postData(), '{}')
    await waitFor(async () => /Yes/.test(await page.innerText('[data-testid=privacy-published]')), 'published')
    assert.match(await page.innerText('[data-testid=privacy-publish]'), /Unpublish/)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused save keeps the edits and says why', async () => {
    const page = await openTab('privacy', { before: (p) => refuse(p, 'PUT', api('/data-usages'), 400, 'items: unknown data type') })
    await page.waitForSelector('[data-testid=privacy-published]')
    await choose(page, 'privacy-category', 'Health')
    await page.click('[data-testid=privacy-add]')
    const row = page.locator('[data-testid=privacy-row]', { hasText: 'Health' })
    await row.locator('[data-testid=privacy-purposes] input').fill('THIRD_PARTY_ADVERTISING')
    await page.click('[data-testid=privacy-save]')
    await toastWith(page, 'unknown data type')
    assert.equal(await row.locator('[data-testid=privacy-purposes] input').inputValue(), 'THIRD_PARTY_ADVERTISING')
    await page.close()
  })

  test('screenshots', async () => {
    const page = await openTab('privacy')
    await shots(page, 'privacy', 'panel-privacy', () => page.waitForSelector('[data-testid=privacy-row]'))
    await page.close()
  })
})
