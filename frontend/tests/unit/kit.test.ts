import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import UiAppIcon from '@/components/ui/UiAppIcon.vue'
import UiProgress from '@/components/ui/UiProgress.vue'
import UiButton from '@/components/ui/UiButton.vue'
import { askConfirm, answerConfirm, confirmState } from '@/components/ui/confirm'
import { copyText } from '@/components/ui/copy'
import { placeDropdown, placeSelect } from '@/components/ui/floating'
import { clampPercent, createCandidate, filterOptions, groupOptions, initials, normalizeOptions } from '@/components/ui/options'
import { ERROR_TOAST_MS, describedToastOptions, errorDetails, errorToastOptions } from '@/components/ui/toast'
import { avatarText, collapsedFor } from '@/layouts/nav'

afterEach(() => {
  localStorage.clear()
  vi.unstubAllGlobals()
})

describe('UiAppIcon initials', () => {
  it.each([
    ['My Great App', 'MG'],
    ['Weather', 'WE'],
    ['  spaced   out  words ', 'SO'],
    ['', 'AP'],
    [undefined, 'AP'],
    ['x', 'X'],
  ])('%s shows %s', (name, want) => {
    expect(initials(name as any)).toBe(want)
  })

  it('shows initials without a source and after the image fails; a new source clears the failure', async () => {
    const w = mount(UiAppIcon, { props: { name: 'My Great App' } })
    expect(w.text()).toBe('MG')
    await w.setProps({ src: '/icon.png' })
    expect(w.find('img').exists()).toBe(true)
    await w.find('img').trigger('error')
    expect(w.text()).toBe('MG')
    await w.setProps({ src: '/other.png' })
    expect(w.find('img').attributes('src')).toBe('/other.png')
  })
})

describe('UiProgress', () => {
  it.each([
    [140, 100],
    [-5, 0],
    [42.4, 42.4],
    ['abc', 0],
    [null, 0],
    ['55', 55],
    [Number.NaN, 0],
  ])('value %s gives %s', (v, want) => {
    expect(clampPercent(v)).toBe(want)
  })

  it('draws a full bar and 100 % for 140, an empty bar for text', async () => {
    const w = mount(UiProgress, { props: { value: 140, showValue: true } })
    expect(w.find('[data-testid=progress-bar]').attributes('style')).toContain('width: 100%')
    expect(w.text()).toContain('100%')
    await w.setProps({ value: 'not a number' })
    expect(w.find('[data-testid=progress-bar]').attributes('style')).toContain('width: 0%')
  })
})

describe('UiSelect options', () => {
  const opts = normalizeOptions([
    { label: 'Beta', value: 'beta-group', group: 'Groups' },
    { label: 'Alpha', value: 'a', description: 'first letter', group: 'Letters' },
    'plain',
    { label: 'Gamma', value: 'g', group: 'Groups' },
  ])

  it('offers creation only for a text that names no option, ignoring case', () => {
    expect(createCandidate(opts, 'beta')).toBeNull()
    expect(createCandidate(opts, 'BETA-GROUP')).toBeNull()
    expect(createCandidate(opts, 'PLAIN')).toBeNull()
    expect(createCandidate(opts, '  delta ')).toBe('delta')
    expect(createCandidate(opts, '   ')).toBeNull()
  })

  it('filters on label, value and description and keeps groups in first-seen order', () => {
    expect(filterOptions(opts, ' LETTER ').map((o) => o.value)).toEqual(['a'])
    expect(filterOptions(opts, 'group').map((o) => o.value)).toEqual(['beta-group'])
    expect(groupOptions(opts).map((g) => [g.group, g.options.map((o) => o.value)])).toEqual([
      ['Groups', ['beta-group', 'g']],
      ['Letters', ['a']],
      ['', ['plain']],
    ])
  })
})

describe('floating panels', () => {
  const win = { width: 1000, height: 800 }
  const rect = (left: number, top: number, w: number, h: number) => ({ left, top, width: w, height: h, right: left + w, bottom: top + h })

  it('a dropdown at the bottom of the window opens upwards', () => {
    const at = placeDropdown(rect(400, 760, 80, 32), { width: 200, height: 150 }, win)
    expect(at.up).toBe(true)
    expect(at.top).toBe(760 - 6 - 150)
    const down = placeDropdown(rect(400, 100, 80, 32), { width: 200, height: 150 }, win)
    expect(down.up).toBe(false)
    expect(down.top).toBe(138)
  })

  it('a dropdown near the right edge stays 8 px inside, and is 176 to 320 px wide', () => {
    const at = placeDropdown(rect(960, 100, 40, 32), { width: 500 }, win, 'left')
    expect(at.width).toBe(320)
    expect(at.left + at.width).toBe(win.width - 8)
    expect(placeDropdown(rect(0, 100, 40, 32), { width: 50 }, win, 'right').left).toBe(8)
    expect(placeDropdown(rect(0, 100, 40, 32), { width: 50 }, win).width).toBe(176)
  })

  it('a select is at least its trigger wide and limits its height to the room', () => {
    const at = placeSelect(rect(100, 700, 400, 36), { width: 300, height: 600 }, win)
    expect(at.width).toBe(400)
    expect(at.up).toBe(true)
    expect(at.maxHeight).toBe(280)
    // Room below (116 px) is enough for the panel: it stays below, and its
    // height limit never drops under 140 px.
    const tight = placeSelect(rect(100, 100, 200, 36), { height: 100 }, { width: 1000, height: 260 })
    expect(tight.up).toBe(false)
    expect(tight.top).toBe(140)
    expect(tight.maxHeight).toBe(140)
  })
})

describe('askConfirm', () => {
  it('answers an open confirmation with false when a second one opens', async () => {
    const first = askConfirm('First?')
    const second = askConfirm({ title: 'Second?', variant: 'destructive', confirmText: 'Delete' })
    await expect(first).resolves.toBe(false)
    expect(confirmState.open).toBe(true)
    expect(confirmState.title).toBe('Second?')
    expect(confirmState.destructive).toBe(true)
    answerConfirm(true)
    await expect(second).resolves.toBe(true)
    expect(confirmState.open).toBe(false)
  })
})

describe('toast.error', () => {
  it('has no Copy action without a message, and one with', () => {
    expect(errorToastOptions('').action).toBeUndefined()
    const withMsg = errorToastOptions('engine unreachable')
    expect((withMsg.action as any).label).toBe('复制')
    expect(withMsg.duration).toBe(ERROR_TOAST_MS)
    localStorage.setItem('bc-locale', 'en')
    expect((errorToastOptions('x').action as any).label).toBe('Copy')
  })

  it('keeps the caller own action and duration', () => {
    const own = { label: 'Retry', onClick: () => {} }
    const o = errorToastOptions('x', { action: own, duration: 3000 })
    expect(o.action).toBe(own)
    expect(o.duration).toBe(3000)
  })
})

describe('a toast with a second line', () => {
  it('gets Details showing that line, unless it has its own action or no second line', () => {
    const o = describedToastOptions('Imported 1, 1 failed', { description: 'zzzz: invalid UDID', duration: 12000 })
    expect(o.duration).toBe(12000)
    ;(o.action as any).onClick()
    expect(errorDetails.open).toBe(true)
    expect(errorDetails.view?.title).toBe('Imported 1, 1 failed')
    expect(errorDetails.view?.details.map(([, v]) => v)).toEqual(['zzzz: invalid UDID'])
    const own = { label: 'Undo', onClick: () => {} }
    expect(describedToastOptions('x', { description: 'y', action: own }).action).toBe(own)
    expect(describedToastOptions('x', {}).action).toBeUndefined()
  })
})

describe('copyText', () => {
  it('is false for an empty text and uses the clipboard when it can', async () => {
    expect(await copyText('')).toBe(false)
    const writeText = vi.fn(async () => {})
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    expect(await copyText('hello')).toBe(true)
    expect(writeText).toHaveBeenCalledWith('hello')
  })

  it('falls back to the copy command when the clipboard refuses', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: async () => Promise.reject(new Error('denied')) } })
    const exec = vi.fn(() => true)
    ;(document as any).execCommand = exec
    expect(await copyText('hello')).toBe(true)
    expect(exec).toHaveBeenCalledWith('copy')
    exec.mockReturnValue(false)
    expect(await copyText('hello')).toBe(false)
    expect(document.querySelectorAll('textarea').length).toBe(0)
  })
})

describe('UiButton', () => {
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: {} } })
  it('a loading link has no address and cannot be focused; _blank adds rel', async () => {
    const w = mount(UiButton, { props: { href: '/x', target: '_blank' }, slots: { default: 'Go' }, global: { plugins: [i18n] } })
    expect(w.find('a').attributes('href')).toBe('/x')
    expect(w.find('a').attributes('rel')).toBe('noopener noreferrer')
    await w.setProps({ loading: true })
    expect(w.find('a').attributes('href')).toBeUndefined()
    expect(w.find('a').attributes('tabindex')).toBe('-1')
    expect(w.find('a').attributes('aria-disabled')).toBe('true')
  })
  it('a loading button is disabled', () => {
    const w = mount(UiButton, { props: { loading: true } })
    expect(w.find('button').attributes('disabled')).toBeDefined()
  })
})

describe('shell rules', () => {
  it.each([
    [1099, false, false, true],
    [1099, false, true, true],
    [1100, true, true, true],
    [1100, false, true, false],
    [1100, true, false, false],
    [1400, true, false, false],
  ])('width %s, collapsed %s, explicit %s gives %s', (w, cur, explicit, want) => {
    expect(collapsedFor(w, cur, explicit)).toBe(want)
  })

  it.each([
    [{ display_name: 'jane doe' }, 'JA'],
    [{ apple_id: 'dev@example.com' }, 'DE'],
    [{}, 'VM'],
    [null, 'VM'],
  ])('avatar of %j is %s', (acct, want) => {
    expect(avatarText(acct as any)).toBe(want)
  })
})
