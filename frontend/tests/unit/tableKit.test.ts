// The list table kit and the small rules around it: the three states of a
// list without rows, windowed rows, a field that shows what its owner kept,
// a field's label naming its control, and the routes the console leaves
// alone.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import UiDataTable from '@/components/ui/UiDataTable.vue'
import UiField from '@/components/ui/UiField.vue'
import UiInput from '@/components/ui/UiInput.vue'
import type { ColumnDef } from '@/components/ui/columns'
import { isAbsentRoute } from '@/lib/api'
import { platformLabel } from '@/lib/labels'

// The engine may serve every route the console knows; the rule is checked
// against a list of its own.
vi.mock('@/lib/absent-routes.json', () => ({ default: { routes: ['GET /api/settings/translate'] } }))

const i18n = createI18n({
  legacy: false,
  locale: 'en',
  messages: { en: { common: { empty: 'No data', noMatch: 'Nothing matches', name: 'Name', size: 'Size' } } },
})
type Row = { id: string; name: string; date?: string; size?: number }
const columns: ColumnDef<Row>[] = [
  { key: 'name', header: 'common.name' },
  { key: 'date', headerText: 'Date', width: '8rem' },
]
const table = (props: Record<string, unknown>, slots: Record<string, (p: any) => any> = { 'cell-name': ({ row }) => row.name, 'cell-date': ({ row }) => row.date }) =>
  mount(UiDataTable as any, {
    props: { columns, rows: [], ...props },
    slots,
    global: { plugins: [i18n] },
    attachTo: document.body,
  })

afterEach(() => {
  document.body.innerHTML = ''
  delete (globalThis as any).VELLUMAR_PRESENT_ROUTES
})

describe('UiDataTable', () => {
  it.each([
    [{ loading: true }, 'table-loading', ''],
    [{ emptyText: 'No devices yet' }, 'table-empty', 'No devices yet'],
    [{ emptyText: 'No devices yet', filtered: true }, 'table-no-match', 'Nothing matches'],
    [{ emptyText: 'No devices yet', filtered: true, noMatchText: 'No device by that name' }, 'table-no-match', 'No device by that name'],
  ])('without rows %j shows %s', (props, testid, text) => {
    const w = table(props)
    expect(w.find(`[data-testid=${testid}]`).exists()).toBe(true)
    expect(w.text()).toBe(text)
    expect(w.find('table').exists()).toBe(false)
  })

  it('rows keep their columns: fixed widths, a head cell per column, a row per record', () => {
    const w = table({ rows: [{ id: 'a', name: 'One', date: '2026-01-01' }, { id: 'b', name: 'Two', date: '2026-01-02' }], rowTestid: 'r' })
    expect(w.findAll('col').map((c) => c.attributes('style') || '')).toEqual(['', 'width: 8rem;'])
    expect(w.findAll('th').map((c) => c.text())).toEqual(['Name', 'Date'])
    expect(w.findAll('[data-testid=r]').map((r) => r.attributes('data-id'))).toEqual(['a', 'b'])
    // Loading again over rows keeps the rows shown.
    expect(table({ rows: [{ id: 'a', name: 'One' }], loading: true }).find('table').exists()).toBe(true)
  })

  it('draws each column once: the heading from its message key or its own text, the cell from its content or its slot', async () => {
    const cols: ColumnDef<Row>[] = [
      { key: 'name', header: 'common.name', class: 'font-medium', testid: 'name-cell' },
      { key: 'size', header: 'common.size', align: 'right', class: 'tabular-nums', cell: (r, i) => `${r.size} B #${i}` },
      { key: 'pick', headerText: 'Pick', hideLabel: true, attrs: (r) => ({ 'data-pick': r.id }) },
    ]
    const w = table({ columns: cols, rows: [{ id: 'a', name: 'One', size: 5 }] }, {
      'cell-name': ({ row }) => h('b', row.name),
      'cell-pick': ({ row }) => h('input', { type: 'checkbox', 'aria-label': row.name }),
    })
    expect(w.findAll('th').map((c) => [c.text(), c.classes()])).toEqual([['Name', []], ['Size', ['text-right']], ['Pick', []]])
    expect(w.find('th span.sr-only').text()).toBe('Pick')
    const cells = w.findAll('[data-row] td')
    expect(cells.map((c) => c.html())).toEqual([
      '<td class="font-medium" data-testid="name-cell"><b>One</b></td>',
      '<td class="text-right tabular-nums">5 B #0</td>',
      '<td data-pick="a"><input type="checkbox" aria-label="One"></td>',
    ])
    // The headings follow the language shown.
    i18n.global.setLocaleMessage('zh-CN', { common: { name: '名称', size: '大小' } } as any)
    i18n.global.locale.value = 'zh-CN' as any
    await nextTick()
    expect(w.findAll('th').map((c) => c.text())).toEqual(['名称', '大小', 'Pick'])
    i18n.global.locale.value = 'en' as any
  })

  it('renders a window of a long list, with spacers standing in for the rest', async () => {
    const rows = Array.from({ length: 2000 }, (_, i) => ({ id: `d${i}`, name: `Device ${i}`, date: '' }))
    const w = table({ rows, rowTestid: 'r' })
    for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(() => r(null)))
    const shown = w.findAll('[data-testid=r]').length
    expect(shown).toBeGreaterThan(0)
    expect(shown).toBeLessThanOrEqual(80)
    expect(w.findAll('tr[aria-hidden=true]').length).toBeGreaterThanOrEqual(1)
  })
})

describe('UiInput', () => {
  it('shows what its owner kept when the owner trims or cuts what was typed', async () => {
    const Owner = defineComponent({
      setup() {
        const code = ref('')
        return () => h(UiInput, { modelValue: code.value, 'onUpdate:modelValue': (v: string) => (code.value = v.replace(/\s+/g, '').slice(0, 6)) })
      },
    })
    const w = mount(Owner, { attachTo: document.body })
    const input = w.find('input').element as HTMLInputElement
    input.value = '123 456'
    input.dispatchEvent(new Event('input'))
    await nextTick()
    await nextTick()
    expect(input.value).toBe('123456')
    input.value = '1234567'
    input.dispatchEvent(new Event('input'))
    await nextTick()
    await nextTick()
    expect(input.value).toBe('123456')
  })

  it('inside a field takes the id its label points at; a second control does not', () => {
    const w = mount(UiField, { props: { label: 'UDID' }, slots: { default: () => [h(UiInput), h(UiInput)] } })
    const id = w.find('label').attributes('for')
    const inputs = w.findAll('input')
    expect(id).toBeTruthy()
    expect(inputs[0].attributes('id')).toBe(id)
    expect(inputs[1].attributes('id')).toBeUndefined()
  })
})

describe('absent routes and labels', () => {
  it('reads of routes the engine lacks are left alone, unless the host says it serves them', () => {
    expect(isAbsentRoute('GET', '/api/settings/translate')).toBe(true)
    expect(isAbsentRoute('GET', '/api/settings/translate?x=1')).toBe(true)
    expect(isAbsentRoute('GET', '/api/files')).toBe(false)
    expect(isAbsentRoute('GET', '/api/account/readiness?app_id=a1')).toBe(false)
    expect(isAbsentRoute('GET', '/api/account/certs')).toBe(false)
    expect(isAbsentRoute('PUT', '/api/settings/translate')).toBe(false)
    ;(globalThis as any).VELLUMAR_PRESENT_ROUTES = ['GET /api/settings/translate']
    expect(isAbsentRoute('GET', '/api/settings/translate')).toBe(false)
  })

  it.each([
    ['IOS', 'iOS'],
    ['MAC_OS', 'macOS'],
    ['UNIVERSAL', 'Universal'],
    ['TV_OS', 'TV_OS'],
    ['', ''],
    [undefined, ''],
  ])('platform %s reads %s', (code, want) => {
    expect(platformLabel(code)).toBe(want)
  })
})
