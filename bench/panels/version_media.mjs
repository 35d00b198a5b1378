// The version editor's screenshots and previews tab with several display
// sets of ten screenshots each: the first render, and switching languages.
const TYPES = [
  { key: 'IPHONE_6_7', title: 'iPhone 6.7"', width: 1290, height: 2796 },
  { key: 'IPHONE_6_5', title: 'iPhone 6.5"', width: 1242, height: 2688 },
  { key: 'IPAD_PRO_3GEN_129', title: 'iPad Pro 12.9"', width: 2048, height: 2732 },
  { key: 'IPAD_PRO_129', title: 'iPad Pro (2nd gen)', width: 2048, height: 2732 },
  { key: 'WATCH_ULTRA', title: 'Apple Watch Ultra', width: 410, height: 502 },
]
// A tiny image the engine never sees: every thumbnail is a real <img>.
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

function localization(l, perSet) {
  return {
    id: `loc_${l}`,
    locale: `l${l}-XX`,
    screenshot_sets: TYPES.map((t, s) => ({
      id: `set_${l}_${s}`,
      display_type: t.key,
      screenshots: Array.from({ length: perSet }, (_, i) => ({ id: `shot_${l}_${s}_${i}`, file_name: `screen-${i}.png`, size: 350000, state: 'COMPLETE', url: PIXEL, width: t.width, height: t.height })),
    })),
    preview_sets: [{ id: `pset_${l}`, display_type: 'IPHONE_6_7', previews: Array.from({ length: 3 }, (_, i) => ({ id: `prev_${l}_${i}`, file_name: `clip-${i}.mp4`, size: 9000000, state: 'COMPLETE', url: '' })) }],
  }
}

export async function run({ open, report }) {
  // `rows` is the number of screenshots in each of the five sets (10, and
  // 20 for the reference run the runner adds).
  await report('version media tab, 5 sets × screenshots', 10, async (rows) => {
    const reply = { localizations: [localization(0, rows), localization(1, rows)], locales: ['l0-XX', 'l1-XX'], display_types: TYPES }
    // Every read the editor makes: without its version's own, it shows the
    // read-failed card instead of its tabs.
    const { page, context, take } = await open('#/versions/ver_bench', {
      '**/api/account/versions/ver_bench': { id: 'ver_bench', app_id: 'app_bench', version_string: '3.1.0', build_number: '310', platform: 'IOS', state: 'PREPARE_FOR_SUBMISSION', release_type: 'MANUAL' },
      '**/api/account/versions/ver_bench/localizations': reply,
      '**/api/files': [],
      '**/api/account/apps/app_bench': { id: 'app_bench', name: 'Harbour Log', bundle_id: 'com.harbour.log' },
      '**/api/account/apps/app_bench/builds': [],
      '**/api/account/apps/app_bench/iaps': [],
      '**/api/account/readiness*': { score: 50, checks: [] },
    })
    await page.waitForSelector('[data-testid=version-tabs]')
    await take()
    await page.click('[data-testid=version-tabs] [data-value=shots]')
    await page.waitForSelector('[data-testid=shot-item]')
    const render = await take()
    await page.click('[data-testid=media-locale]')
    await page.getByRole('option', { name: 'l1-XX' }).click()
    await page.waitForSelector('[data-testid=shot-item][data-id^="shot_1_"]')
    const sw = await take()
    await context.close()
    return { render, 'switch language': sw }
  })
}
