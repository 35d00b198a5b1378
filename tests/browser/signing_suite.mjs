// What the signing-page suites share: one demo engine and one browser per
// suite, signed in once, a scratch folder for downloads, and the few page
// gestures (toasts, confirmations, select menus) their cases repeat.
import { after, before } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freshPage, startBrowser, startEngine } from './harness.mjs'

export function signingSuite() {
  const s = { engine: undefined, browser: undefined, scratch: undefined, loads: 0 }

  before(async () => {
    s.engine = await startEngine()
    s.browser = await startBrowser()
    const base = process.env.VELLUMAR_TEST_TMP || tmpdir()
    mkdirSync(base, { recursive: true })
    s.scratch = mkdtempSync(join(base, 'signing-'))
    const r = await s.engine.api('POST', '/api/login', { mode: 'app', apple_id: 'signing@example.com', display_name: 'Signing Tester' })
    assert.equal(r.status, 200, JSON.stringify(r.body))
  })

  after(async () => {
    await s.browser?.close()
    await s.engine?.stop()
    if (s.scratch) rmSync(s.scratch, { recursive: true, force: true })
  })

  // A fresh load of the console at a route (the query defeats the page cache).
  s.reload = (page, route) => page.goto(`${s.engine.url}/?load=${++s.loads}#${route}`)

  // A new page on the route, in Chinese unless asked otherwise, with nothing
  // kept from earlier cases (see freshPage).
  s.open = (route, opts) => freshPage(s.browser.context, s.reload, route, opts)

  s.data = async (path) => {
    const r = await s.engine.api('GET', path)
    assert.equal(r.status, 200, JSON.stringify(r.body))
    return r.body.data
  }
  return s
}

// The newest toast that holds the text.
export async function toastWith(page, text) {
  const t = page.locator('[data-sonner-toast]', { hasText: text }).last()
  await t.waitFor()
  return t.innerText()
}

export async function confirm(page) {
  const dialog = page.locator('[data-testid=confirm-dialog]')
  await dialog.waitFor()
  // The footer's last button: toasts raised meanwhile sit inside the dialog too.
  await dialog.locator('footer button').last().click()
}

export async function choose(page, testid, name) {
  await page.click(`[data-testid=${testid}]`)
  await page.getByRole('option', { name }).first().click()
}

// Chooses a command from a table row's menu of secondary actions.
export async function menu(page, row, testid, command) {
  await row.locator(`[data-testid=${testid}]`).click()
  await page.locator(`[data-testid=${testid}-${command}]`).click()
}
