// TestFlight panel: two beta groups of `rows` testers each. Steps: the tab
// renders with the first group's testers, then a click switches to the
// other group's list.
const APP = 'app_bench_tf'

function groups(rows) {
  const make = (g) => ({
    id: `grp_${g}`, name: `Group ${g}`, type: g === 1 ? 'INTERNAL' : 'EXTERNAL', public_link_enabled: false, distributed_build_ids: [],
    testers: Array.from({ length: rows }, (_, i) => ({
      id: `t_${g}_${i}`, email: `tester${i}.g${g}@example.com`, first_name: `First${i}`, last_name: `Last${i}`, state: i % 3 ? 'ACCEPTED' : 'INVITED',
    })),
  })
  return [make(1), make(2)]
}

export async function run({ open, report }) {
  await report('TestFlight testers', 500, async (rows) => {
    const { page, context, take } = await open(`#/apps/${APP}`, {
      [`**/api/account/apps/${APP}`]: { id: APP, name: 'Bench', bundle_id: 'com.bench.tf', versions: [] },
      [`**/api/account/readiness*`]: { score: 0, checks: [] },
      [`**/api/account/apps/${APP}/beta-groups`]: groups(rows),
      [`**/api/account/apps/${APP}/builds`]: [],
    })
    await page.waitForSelector('[data-testid=app-tabs]')
    await take()
    await page.locator('[role=tab]').nth(6).click()
    await page.waitForSelector('[data-testid=tf-tester-row]')
    const render = await take()
    await page.locator('[data-testid=tf-group-row]').nth(1).click()
    await page.waitForSelector('[data-testid=tf-tester-row][data-id^=t_2_]')
    const switchGroup = await take()
    await context.close()
    return { render, switch: switchGroup }
  })
}
