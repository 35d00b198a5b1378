// axe-core's WCAG 2.1 A and AA checks over the whole console, in both
// themes: every page, every tab of an app and of a version, the dialogs the
// pages open, a panel whose read failed, a failure's details and the
// engine-down view. Each finding names where it was met.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { createRequire } from 'node:module'
import { loaded, settled } from './harness.mjs'
import { signingSuite } from './signing_suite.mjs'

const require = createRequire(import.meta.url)
const frontend = process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../../frontend')
const AXE = readFileSync(require.resolve(join(frontend, 'node_modules/axe-core/axe.min.js')), 'utf8')

const suite = signingSuite()
const APP = 'app_demo'
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']

const open = (route, theme, locale) => suite.open(route, { locale, theme, width: 1280, height: 860 })

async function axe(page, where) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE })
  await loaded(page)
  await settled(page)
  const found = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } }), TAGS)
  return found.violations.map((v) => `${where}: ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`)
}

// Opens a dialog by its button, checks it, and closes it again.
async function dialog(page, button, where) {
  await page.locator(`[data-testid=${button}]`).first().click()
  await page.locator('dialog[open]').first().waitFor()
  const found = await axe(page, where)
  await page.keyboard.press('Escape')
  await page.locator('dialog[open]').first().waitFor({ state: 'detached' }).catch(() => {})
  // A dialog with typed values asks before it closes.
  if (await page.locator('[data-testid=confirm-dialog][open]').count()) await page.locator('[data-testid=confirm-dialog] footer button').last().click()
  return found
}

const PAGES = [
  ['/', []],
  ['/accounts', ['accounts-add']],
  ['/certs', ['certs-create']],
  ['/profiles', ['profiles-create']],
  ['/devices', ['devices-add']],
  ['/bundles', ['bundles-create']],
  ['/apps', ['apps-create']],
  ['/upload', []],
  ['/push', ['push-create']],
  ['/files', []],
  ['/udid', []],
  ['/settings', []],
]

for (const theme of ['light', 'dark']) {
  describe(`axe in the ${theme} theme`, () => {
    test('every page and the dialogs it opens', async () => {
      const found = []
      for (const [route, dialogs] of PAGES) {
        const page = await open(route, theme, 'zh-CN')
        await page.waitForSelector('main .page')
        found.push(...(await axe(page, `${route}`)))
        for (const d of dialogs) found.push(...(await dialog(page, d, `${route} ${d}`)))
        await page.close()
      }
      assert.deepEqual(found, [])
    })

    test("every tab of an app, each panel's dialogs, and a version's tabs", async () => {
      const found = []
      const page = await open(`/apps/${APP}`, theme, 'en')
      await page.waitForSelector('[data-testid=versions-card]')
      found.push(...(await axe(page, 'app versions')))
      found.push(...(await dialog(page, 'app-add-version', 'app new version')))
      const tabs = await page.locator('[data-testid=app-tabs] [role=tab]').evaluateAll((ts) => ts.map((t) => t.dataset.value))
      const panelDialogs = { iap: ['iap-add', 'iap-group-add'], testflight: ['tf-create-group'], marketing: ['cpp-add', 'exp-add'] }
      for (const tab of tabs.slice(1)) {
        await page.locator(`[data-testid=app-tabs] [data-value=${tab}]`).evaluate((el) => el.click())
        await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
        found.push(...(await axe(page, `app ${tab}`)))
        for (const d of panelDialogs[tab] || []) found.push(...(await dialog(page, d, `app ${tab} ${d}`)))
      }
      const versions = (await suite.data(`/api/account/apps/${APP}`)).versions
      await suite.reload(page, `/versions/${versions[0].id}`)
      await page.waitForSelector('[data-testid=version-tabs]')
      for (const tab of ['basic', 'locs', 'shots', 'iaps', 'submit']) {
        await page.locator(`[data-testid=version-tabs] [data-value=${tab}]`).evaluate((el) => el.click())
        await page.waitForSelector(`[data-testid=version-pane-${tab}]`)
        found.push(...(await axe(page, `version ${tab}`)))
      }
      await page.close()
      assert.deepEqual(found, [])
    })

    test('a failed read, its details, and the engine-down view', async () => {
      const found = []
      const page = await open(`/apps/${APP}`, theme, 'zh-CN')
      await page.waitForSelector('[data-testid=versions-card]')
      await page.route(`**/api/account/apps/${APP}/game-center**`, (r) =>
        r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ code: 'UPSTREAM_ERROR', message: 'asc GET /v1/apps/1/gameCenterDetail: HTTP 500: {"errors":[{"status":"500"}]}' }) }),
      )
      await page.locator('[data-testid=app-tabs] [data-value=gamecenter]').evaluate((el) => el.click())
      await page.locator('[data-testid=gc-panel] [data-testid=panel-read-error]').waitFor()
      found.push(...(await axe(page, 'failed read')))
      await page.click('[data-testid=gc-panel] [data-testid=panel-read-details]')
      await page.locator('[data-testid=error-details]').waitFor()
      found.push(...(await axe(page, 'failure details')))
      await page.keyboard.press('Escape')
      await page.route('**/api/**', (r) => r.abort())
      await page.click('[data-testid=gc-panel] [data-testid=panel-read-retry]')
      await page.waitForSelector('[data-testid=engine-down]')
      found.push(...(await axe(page, 'engine down')))
      await page.close()
      assert.deepEqual(found, [])
    })
  })
}
