// The app page's asset library panel with many library assets: the first
// render of the table, selecting every row and none, and a spec-type filter.
const GROUPS = ['IPHONE_6_7', 'IPHONE_6_5', 'IPAD_PRO_3GEN_129', 'IPHONE_DUO_PROFILE', 'HEADER_ARTWORK']

function library(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: `asset_${i}`,
    name: `Screenshot-${String(i).padStart(4, '0')}-${'long-name-'.repeat(i % 4)}.png`,
    kind: i % 7 === 0 ? 'PREVIEW' : 'SCREENSHOT',
    asset_type: i % 7 === 0 ? 'preview' : 'screenshot',
    group: GROUPS[i % GROUPS.length],
    locale: ['en-US', 'de-DE', 'ja', 'zh-Hans'][i % 4],
    dimensions: '1290x2796',
    width: 1290,
    height: 2796,
    size: 400000 + i * 13,
    sha256: (i.toString(16).padStart(8, '0') + 'ab'.repeat(28)).slice(0, 64),
    reuse_count: i % 5,
    url: '',
    placements: Array.from({ length: i % 6 }, (_, k) => ({ id: `pl_${i}_${k}`, target_type: k % 2 ? 'custom_page' : 'version', slot_type: 'header', group: GROUPS[k % 5], locale: 'en-US' })),
  }))
}

const specs = (type) => ({
  source: 'catalog',
  specs: GROUPS.flatMap((g) => ['screenshot', 'preview', 'header', 'search'].map((t) => ({ group: g, asset_type: t, display_name: g, dimensions: [{ width: 1290, height: 2796 }], allow_rotated: t === 'screenshot', aspect_ratio: '9:19.5', mime_types: ['image/png', 'image/jpeg'], max_count: 10 }))).filter((s) => !type || s.asset_type === type),
})

export async function run({ open, report }) {
  await report('asset library panel', 500, async (rows) => {
    const lib = library(rows)
    const { page, context, take } = await open('#/apps/app_demo', {
      '**/api/account/apps/app_demo/assets/library': lib,
      '**/api/account/apps/app_demo/assets/specs*': (req) => specs(new URL(req.url()).searchParams.get('type') || ''),
    })
    await page.waitForSelector('[data-testid=app-tabs]')
    await take()
    await page.click('[data-testid=app-tabs] [data-value=assets]')
    await page.waitForSelector('[data-testid=asset-row]')
    await page.waitForSelector('[data-testid=asset-spec-row]')
    const render = await take()
    await page.click('[data-testid=assets-select-all] input')
    await page.waitForSelector('[data-testid=assets-place-selected]')
    const selectAll = await take()
    await page.click('[data-testid=asset-spec-filter-header]')
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=asset-spec-row]').length === 5)
    const filter = await take()
    await page.click('[data-testid=assets-select-all] input')
    await page.waitForSelector('[data-testid=assets-place-selected]', { state: 'detached' })
    const selectNone = await take()
    await context.close()
    return { render, 'select all': selectAll, 'spec filter': filter, 'select none': selectNone }
  })
}
