// Ratings and reviews panel: `rows` reviews. Steps: the tab renders the
// first cards, scrolling to the end mounts the rest, then the rating filter
// narrows the list to the five-star ones (the reply answered by the browser
// as the engine would).
const APP = 'app_bench_rv'
const TERR = ['USA', 'CHN', 'JPN', 'GBR', 'KOR', 'DEU', 'FRA', 'CAN', 'AUS']

function reviews(rows) {
  return Array.from({ length: rows }, (_, i) => ({
    id: `rv_${i}`, rating: (i % 5) + 1, title: `Review ${i}`, body: `Line one of review ${i}.\nLine two.`, reviewer_nickname: `user${i}`,
    territory: TERR[i % TERR.length], created_date: '2026-11-02T10:00:00Z',
    response: i % 4 === 0 ? { response_body: `Thanks ${i}`, state: 'PUBLISHED' } : null,
  }))
}

function reply(all, url) {
  const q = new URL(url).searchParams
  const list = all.filter((r) => (!q.get('rating') || String(r.rating) === q.get('rating')) && (!q.get('territory') || r.territory === q.get('territory')))
  const breakdown = {}
  for (const r of list) breakdown[r.rating] = (breakdown[r.rating] || 0) + 1
  const avg = list.length ? list.reduce((s, r) => s + r.rating, 0) / list.length : 0
  return { reviews: list, summary: { total: list.length, average_rating: avg, breakdown } }
}

export async function run({ open, report }) {
  await report('Ratings and reviews', 500, async (rows) => {
    const all = reviews(rows)
    const { page, context, take } = await open(`#/apps/${APP}`, {
      [`**/api/account/apps/${APP}`]: { id: APP, name: 'Bench', bundle_id: 'com.bench.rv', versions: [] },
      [`**/api/account/readiness*`]: { score: 0, checks: [] },
      [`**/api/account/apps/${APP}/reviews*`]: (req) => reply(all, req.url()),
    })
    await page.waitForSelector('[data-testid=app-tabs]')
    await take()
    await page.locator('[role=tab]').nth(10).click()
    await page.waitForSelector('[data-testid=review-card]')
    const render = await take()
    while (!(await page.locator(`[data-testid=review-card][data-id=rv_${rows - 1}]`).count())) {
      await page.mouse.wheel(0, 4000)
      await page.waitForTimeout(30)
    }
    const scroll = await take()
    await page.click('[data-testid=reviews-rating]')
    await page.getByRole('option').nth(1).click()
    // The five-star reviews: the list now starts at the fifth review.
    await page.waitForFunction(() => document.querySelector('[data-testid=review-card]')?.getAttribute('data-id') === 'rv_4')
    const filter = await take()
    await context.close()
    return { render, scroll, filter }
  })
}
