// The engagement panels mounted with the engine answered in the test: what
// they ask for and send at the points their rules matter.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import en from '@/i18n/en'
import { answerConfirm } from '@/components/ui/confirm'
import TestFlightPanel from '@/pages/apps/panels/TestFlightPanel.vue'
import GameCenterPanel from '@/pages/apps/panels/GameCenterPanel.vue'
import PageTestsCard from '@/pages/apps/panels/PageTestsCard.vue'
import ReviewsPanel from '@/pages/apps/panels/ReviewsPanel.vue'

const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: en as any } })

interface Sent { method: string; path: string; query: string; body: any }
let sent: Sent[] = []
let answer: (method: string, path: string) => any = () => null

beforeEach(() => {
  sent = []
  // happy-dom's dialog has no modal mode.
  ;(HTMLDialogElement.prototype as any).showModal ??= function (this: HTMLDialogElement) { this.setAttribute('open', '') }
  globalThis.fetch = vi.fn(async (url: any, init: any = {}) => {
    const u = new URL(String(url), 'http://engine')
    const method = init.method || 'GET'
    sent.push({ method, path: u.pathname, query: u.search, body: init.body ? JSON.parse(init.body) : undefined })
    return new Response(JSON.stringify({ data: answer(method, u.pathname) }), { status: 200 })
  }) as any
})
let w: VueWrapper | null = null
afterEach(() => {
  w?.unmount()
  w = null
})

async function settle() {
  for (let i = 0; i < 3; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
  }
}
const mountPanel = async (C: any, props: Record<string, unknown> = { appId: 'app1', app: null }) => {
  w = mount(C, { props, global: { plugins: [i18n] }, attachTo: document.body })
  await settle()
  return w
}
const gets = (suffix: string) => sent.filter((s) => s.method === 'GET' && s.path.endsWith(suffix))

describe('TestFlight panel', () => {
  let groups: any[] = []
  beforeEach(() => {
    groups = [{ id: 'g1', name: 'One', type: 'EXTERNAL', testers: [] }, { id: 'g2', name: 'Two', type: 'INTERNAL', testers: [] }]
    answer = (m, p) => {
      if (m === 'DELETE' && p.endsWith('/beta-groups/g1')) groups = groups.filter((g) => g.id !== 'g1')
      if (p.endsWith('/beta-groups')) return groups
      if (p.endsWith('/builds')) return [{ id: 'b1', version: '1.0', build_number: '3' }, { id: 'b2', build_number: '4' }]
      if (p.endsWith('/beta-notes')) return { notes: { ja: 'テスト' }, beta_review_state: 'IN_REVIEW' }
      return {}
    }
  })

  it('the first load picks the first build and reads its notes once; a note in another language shows', async () => {
    const panel = await mountPanel(TestFlightPanel)
    expect(gets('/builds/b1/beta-notes')).toHaveLength(1)
    expect(gets('/beta-notes')).toHaveLength(1)
    expect((panel.find('[data-testid=tf-notes-text]').element as HTMLTextAreaElement).value).toBe('テスト')
    expect(panel.find('[data-testid=tf-review-state]').text()).toBe('IN_REVIEW')
  })

  it('after deleting the selected group the first remaining one is selected', async () => {
    const panel = await mountPanel(TestFlightPanel)
    const rows = () => panel.findAll('[data-testid=tf-group-row]')
    expect(rows()[0].attributes('data-selected')).toBe('true')
    await rows()[0].find('[data-testid=tf-delete-group]').trigger('click')
    answerConfirm(true)
    await settle()
    expect(sent.some((s) => s.method === 'DELETE' && s.path.endsWith('/beta-groups/g1'))).toBe(true)
    expect(rows()).toHaveLength(1)
    expect(rows()[0].attributes('data-id')).toBe('g2')
    expect(rows()[0].attributes('data-selected')).toBe('true')
  })

  it('declining the delete sends nothing', async () => {
    const panel = await mountPanel(TestFlightPanel)
    await panel.find('[data-testid=tf-delete-group]').trigger('click')
    answerConfirm(false)
    await settle()
    expect(sent.filter((s) => s.method === 'DELETE')).toHaveLength(0)
  })
})

describe('Game Center panel', () => {
  it('new rows offer no update until saved, and the save sends them without the mark and with points held in range', async () => {
    answer = (m, p) => (m === 'GET' && p.endsWith('/game-center') ? { enabled: false, challenges: false, leaderboards: [], achievements: [] } : {})
    const panel = await mountPanel(GameCenterPanel)
    await panel.find('[data-testid=gc-add-leaderboard]').trigger('click')
    await new Promise((r) => setTimeout(r, 2))
    await panel.find('[data-testid=gc-add-leaderboard]').trigger('click')
    await panel.find('[data-testid=gc-add-achievement]').trigger('click')
    const lbs = panel.findAll('[data-testid=gc-leaderboard-row]')
    expect(lbs.map((r) => (r.find('[data-testid=gc-row-ref] input').element as HTMLInputElement).value)).toEqual(['top_score_1', 'top_score_2'])
    expect(panel.findAll('[data-testid=gc-row-update]')).toHaveLength(0)
    expect(panel.findAll('[data-testid=gc-row-locs]')).toHaveLength(0)
    const points = panel.find('[data-testid=gc-achievement-row] [data-testid=gc-row-points] input')
    await points.setValue('')
    expect((points.element as HTMLInputElement).value).toBe('')
    await points.trigger('blur')
    // Nothing is made up for a field left empty: the row says what it needs.
    expect((points.element as HTMLInputElement).value).toBe('')
    expect(panel.find('[data-testid=gc-points-error]').exists()).toBe(true)
    await points.setValue('250')
    await panel.find('[data-testid=gc-save]').trigger('click')
    await settle()
    expect(sent.some((s) => s.method === 'PUT')).toBe(false)
    expect(panel.find('[data-testid=gc-points-error]').text()).toMatch(/1.*100/)
    await points.setValue('25')
    await panel.find('[data-testid=gc-save]').trigger('click')
    await settle()
    expect(panel.find('[data-testid=gc-points-error]').exists()).toBe(false)
    const put = sent.find((s) => s.method === 'PUT')!
    expect(put.body.leaderboards.map((l: any) => l.reference)).toEqual(['top_score_1', 'top_score_2'])
    expect(put.body.leaderboards.every((l: any) => !('unsaved' in l))).toBe(true)
    expect(put.body.achievements[0]).toMatchObject({ name: 'First Win', points: 25 })
  })
})

describe('page tests card', () => {
  // A share or count out of range is refused at its field and nothing is
  // sent; it is never rewritten to another number than the one typed.
  it('a number out of range is refused at its field, a blank one takes the default, and the typed value is kept', async () => {
    answer = () => ({})
    const card = await mountPanel(PageTestsCard, { appId: 'app1', experiments: [], busy: { saving: false }, readOk: true })
    await card.find('[data-testid=exp-add]').trigger('click')
    await settle()
    const dialog = document.body
    const input = (id: string) => dialog.querySelector(`[data-testid=${id}] input`) as HTMLInputElement
    const fieldErrors = () => [...dialog.querySelectorAll('[data-testid=field-error]')].map((e) => e.textContent).join(' ')
    const set = async (id: string, typed: string) => {
      const el = input(id)
      el.value = typed
      el.dispatchEvent(new Event('input'))
      await flushPromises()
      el.dispatchEvent(new Event('blur'))
      await flushPromises()
      return el
    }
    const save = async () => {
      ;(dialog.querySelector('[data-testid=exp-form-save]') as HTMLButtonElement).click()
      await settle()
    }
    await set('exp-form-name', 'Icon')
    for (const [id, typed] of [['exp-form-traffic', '150'], ['exp-form-traffic', '0'], ['exp-form-count', '9']]) {
      const el = await set(id, typed)
      expect(el.value, `${id} ${typed}`).toBe(typed)
      expect(fieldErrors(), `${id} ${typed}`).toMatch(/1 (到|to) (100|5)/)
      await save()
      expect(sent.some((s) => s.method === 'POST'), `${id} ${typed}`).toBe(false)
      await set(id, '')
    }
    expect(input('exp-form-traffic').value).toBe('50')
    await save()
    expect(sent.find((s) => s.method === 'POST')?.body).toEqual({ name: 'Icon', traffic_proportion: 50, treatments_count: 2, state: 'PREPARE_FOR_SUBMISSION' })
  })

  it('nothing is added before the list was read', async () => {
    const card = await mountPanel(PageTestsCard, { appId: 'app1', experiments: [], busy: { saving: false }, readOk: false, readError: new Error('down') })
    expect((card.find('[data-testid=exp-add]').element as HTMLButtonElement).disabled).toBe(true)
    expect(card.find('[data-testid=panel-read-retry]').exists()).toBe(true)
  })
})

describe('reviews panel', () => {
  it('asks without a query when no filter is set, and a reply pre-fills the response already given', async () => {
    answer = () => ({ reviews: [{ id: 'r1', rating: 0, title: 'Meh', response: { response_body: 'We hear you' } }], summary: { total: 0, average_rating: 0, breakdown: {} } })
    const panel = await mountPanel(ReviewsPanel)
    expect(gets('/reviews')[0].query).toBe('')
    expect(panel.find('[data-testid=reviews-average]').text()).toBe('0.0')
    expect(panel.find('[data-testid=review-stars]').text()).toBe('☆☆☆☆☆')
    // The state is named in the console's language; the code stays with it.
    expect(panel.find('[data-testid=review-response-state]').text()).toBe('Published')
    expect(panel.find('[data-testid=review-response-state]').attributes('data-code')).toBe('PUBLISHED')
    await panel.find('[data-testid=review-reply]').trigger('click')
    await settle()
    expect((document.body.querySelector('[data-testid=review-reply-text]') as HTMLTextAreaElement).value).toBe('We hear you')
  })
})
