// The app page's purchases panel over many purchases: the panel's first
// render, a Refresh that answers a different list (every other purchase
// gone, as after changes elsewhere), and a scroll to the last row.
const TYPES = ['CONSUMABLE', 'NON_CONSUMABLE', 'NON_RENEWING_SUBSCRIPTION', 'AUTO_RENEWABLE_SUBSCRIPTION']

function purchases(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: `iap_${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}`,
    app_id: 'app_demo',
    product_id: `com.example.demo.item${i}`,
    reference_name: `Item ${i} ${'pack '.repeat(i % 4)}`.trim(),
    display_name: `Item ${i}`,
    type: TYPES[i % TYPES.length],
    state: i % 3 ? 'READY_TO_SUBMIT' : 'APPROVED',
    price_point: `${(i % 50) + 0.99}`,
    territory: i % 2 ? 'USA' : '',
  }))
}

export async function run({ open, report }) {
  await report('purchases panel', 500, async (rows) => {
    const all = purchases(rows)
    let list = all
    const { page, context, take } = await open('#/apps/app_demo', {
      '**/api/account/apps/app_demo/iaps*': () => list,
      '**/api/account/apps/app_demo/subscription-groups': () => [{ id: 'grp_1', reference_name: 'Premium Plans' }],
    })
    await page.waitForSelector('[data-testid=app-tabs]')
    await take()
    await page.click('[data-testid=app-tabs] [data-value=iap]')
    await page.waitForSelector('[data-testid=iap-row]')
    const render = await take()
    list = all.filter((_, i) => i % 2 === 0)
    await page.click('[data-testid=iap-refresh]')
    await page.waitForFunction(() => !document.querySelector('[data-testid=iap-refresh]')?.disabled)
    const refresh = await take()
    await page.evaluate(() => {
      const el = document.querySelector('[data-testid=iap-panel] .bc-table-scroll')
      const scroller = el && el.scrollHeight > el.clientHeight ? el : document.scrollingElement
      scroller.scrollTop = scroller.scrollHeight
    })
    await page.waitForTimeout(100)
    const scroll = await take()
    await context.close()
    return { render, refresh, scroll }
  })
}
