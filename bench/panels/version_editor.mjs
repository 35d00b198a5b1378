// The version editor with many localizations, each with its screenshots:
// the editor renders, opens its localizations tab and switches between
// locales. Steps: the first render, the tab's render, and five locale
// switches (the longest task of them).
const LOCALES = ['en-US', 'zh-Hans', 'zh-Hant', 'ja', 'ko', 'fr-FR', 'de-DE', 'es-ES', 'pt-BR', 'ru', 'it', 'nl-NL', 'sv', 'da', 'fi', 'no', 'pl', 'tr', 'ar-SA', 'he', 'hi', 'th', 'vi', 'id', 'ms']

function localizations(n) {
  const out = []
  for (let i = 0; i < n; i++) {
    const locale = i < LOCALES.length ? LOCALES[i] : `x-${i}`
    const shots = Array.from({ length: 10 }, (_, j) => ({ id: `s${i}-${j}`, file_name: `shot-${j + 1}.png`, size: 812345, state: 'COMPLETE', url: '', width: 1290, height: 2796 }))
    out.push({
      id: `loc${i}`,
      locale,
      name: `Tide Log ${i}`,
      subtitle: '潮汐与月相 · Tides and moons',
      description: 'Tide tables offline, for every harbour on the coast. '.repeat(40),
      keywords: 'tide,moon,sea,harbour,sail',
      promotional_text: 'Now with moon phases and storm warnings.',
      whats_new: 'Faster charts.\nNew widgets.',
      support_url: 'https://example.com/support',
      screenshot_sets: [{ id: `set${i}`, display_type: 'APP_IPHONE_67', screenshots: shots }],
    })
  }
  return out
}

export async function run({ open, report }) {
  await report('version editor: localizations', 40, async (rows) => {
    const list = localizations(rows)
    const { page, context, take } = await open('#/versions/vbench', {
      '**/api/account/versions/vbench': { id: 'vbench', app_id: 'abench', version_string: '2.0.0', build_number: '200', platform: 'IOS', state: 'PREPARE_FOR_SUBMISSION', release_type: 'MANUAL' },
      '**/api/account/versions/vbench/localizations': { localizations: list, locales: LOCALES, display_types: [{ key: 'APP_IPHONE_67', title: 'iPhone 6.7"', width: 1290, height: 2796 }] },
      '**/api/files': [],
      '**/api/account/apps/abench': { id: 'abench', name: 'Tide Log', bundle_id: 'com.tide.log' },
      '**/api/account/apps/abench/builds': [],
      '**/api/account/apps/abench/iaps': [],
      '**/api/account/readiness*': { score: 50, checks: [] },
    })
    await page.waitForSelector('[data-testid=basics-form]')
    const render = await take()
    await page.locator('[data-testid=version-tabs] [data-value=locs]').click()
    await page.waitForSelector(`[data-testid=locs-item]:nth-child(${rows})`)
    const tab = await take()
    let sw = 0
    for (const i of [rows - 1, 1, Math.floor(rows / 2), 0, rows - 2]) {
      await page.locator('[data-testid=locs-item]').nth(i).click()
      await page.waitForFunction((n) => document.querySelector('[data-testid=loc-name] input')?.value === n, list[i].name)
      sw = Math.max(sw, await take())
    }
    await context.close()
    return { render, 'locs tab': tab, switch: sw }
  })
}
