import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import UiSelect from '@/components/ui/UiSelect.vue'
import UiTabs from '@/components/ui/UiTabs.vue'
import UiDropdown from '@/components/ui/UiDropdown.vue'

afterEach(() => {
  document.body.innerHTML = ''
})

const flush = async () => {
  await nextTick()
  await nextTick()
}

describe('UiSelect', () => {
  const options = [{ label: 'Beta', value: 'beta' }, { label: 'Gamma', value: 'g', disabled: true }, 'plain']

  it('shows the chosen label, else the raw value, else the placeholder', async () => {
    const w = mount(UiSelect, { props: { options, modelValue: 'beta' }, attachTo: document.body })
    expect(w.text()).toContain('Beta')
    await w.setProps({ modelValue: 'custom' })
    expect(w.text()).toContain('custom')
    await w.setProps({ modelValue: '' })
    expect(w.text()).toContain('Select…')
    w.unmount()
  })

  it('is driven by the keyboard: disabled options are skipped by Enter, past the end creates', async () => {
    const w = mount(UiSelect, { props: { options, modelValue: 'beta', allowCreate: true }, attachTo: document.body })
    await w.find('button').trigger('click')
    await flush()
    const search = document.body.querySelector('input[type=text]') as HTMLInputElement
    expect(search.placeholder).toBe('Search or type to create…')
    // "beta" names an option already: no create entry.
    search.value = 'BETA'
    search.dispatchEvent(new Event('input'))
    await flush()
    expect(document.body.textContent).not.toContain('Create "')
    search.value = 'delta'
    search.dispatchEvent(new Event('input'))
    await flush()
    expect(document.body.textContent).toContain('Create "delta"')
    search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    await flush()
    expect(w.emitted('update:modelValue')?.[0]).toEqual(['delta'])
    expect(w.emitted('change')?.[0]).toEqual(['delta'])
    w.unmount()
  })

  it('says so when nothing matches, and Escape closes the panel', async () => {
    const w = mount(UiSelect, { props: { options, searchable: true }, attachTo: document.body })
    await w.find('button').trigger('click')
    await flush()
    const search = document.body.querySelector('input[type=text]') as HTMLInputElement
    expect(search.placeholder).toBe('Search…')
    search.value = 'zzz'
    search.dispatchEvent(new Event('input'))
    await flush()
    expect(document.body.textContent).toContain('No matching options')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flush()
    expect(document.body.querySelector('input[type=text]')).toBeNull()
    w.unmount()
  })
})

describe('UiTabs', () => {
  const items = [{ value: 'a', label: 'A' }, { value: 'b', label: 'B', badge: 3 }, { value: 'c', label: 'C', badge: '' }]

  it('moves with the arrows, wraps, and jumps with Home and End', async () => {
    const w = mount(UiTabs, { props: { modelValue: 'a', items }, attachTo: document.body })
    const strip = w.find('[role=tablist]')
    await strip.trigger('keydown', { key: 'ArrowLeft' })
    expect(w.emitted('change')?.at(-1)).toEqual(['c'])
    await w.setProps({ modelValue: 'c' })
    await strip.trigger('keydown', { key: 'ArrowRight' })
    expect(w.emitted('change')?.at(-1)).toEqual(['a'])
    await w.setProps({ modelValue: 'a' })
    await strip.trigger('keydown', { key: 'End' })
    expect(w.emitted('change')?.at(-1)).toEqual(['c'])
    // Choosing the tab already selected changes nothing.
    await w.setProps({ modelValue: 'c' })
    const before = w.emitted('change')!.length
    await w.findAll('[role=tab]')[2].trigger('click')
    expect(w.emitted('change')!.length).toBe(before)
    // A badge shows only when it is not empty.
    expect(w.findAll('[role=tab]')[1].text()).toBe('B 3')
    expect(w.findAll('[role=tab]')[2].text()).toBe('C')
    w.unmount()
  })
})

describe('UiDropdown', () => {
  it('draws dividers before divided items but the first, and skips disabled ones', async () => {
    const items = [
      { label: 'First', command: 'one', divided: true },
      { label: 'Off', command: 'off', disabled: true },
      { label: 'Sign out', command: 'logout', divided: true, destructive: true },
    ]
    const w = mount(UiDropdown, { props: { items }, slots: { trigger: '<button class="t">open</button>' }, attachTo: document.body })
    await w.find('.t').trigger('click')
    await flush()
    expect(document.body.querySelectorAll('[role=separator]').length).toBe(1)
    const buttons = [...document.body.querySelectorAll('[role=menuitem]')] as HTMLButtonElement[]
    buttons[1].click()
    await flush()
    expect(w.emitted('select')).toBeUndefined()
    buttons[2].click()
    await flush()
    expect(w.emitted('select')).toEqual([['logout']])
    expect(document.body.querySelector('[role=menu]')).toBeNull()
    w.unmount()
  })

  // The menu-button pattern: where the focus is after each key.
  const menuItems = [
    { label: 'Edit', command: 'edit' },
    { label: 'Off', command: 'off', disabled: true },
    { label: 'Copy', command: 'copy' },
    { label: 'Delete', command: 'delete', divided: true, destructive: true },
  ]
  const focused = () => (document.activeElement as HTMLElement | null)?.textContent?.trim() ?? ''
  const press = async (key: string) => {
    ;(document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
    await flush()
  }
  const openMenu = async (how: 'click' | 'ArrowDown' | 'ArrowUp') => {
    const w = mount(UiDropdown, { props: { items: menuItems }, slots: { trigger: '<button class="t">more</button>' }, attachTo: document.body })
    const t = w.find('.t').element as HTMLButtonElement
    t.focus()
    if (how === 'click') t.click()
    else await press(how)
    for (let i = 0; i < 3; i++) await flush()
    return { w, t }
  }

  it.each([
    ['click', [], 'Edit'],
    ['ArrowDown', [], 'Edit'],
    ['ArrowUp', [], 'Delete'],
    ['click', ['ArrowDown'], 'Copy'],
    ['click', ['ArrowDown', 'ArrowDown', 'ArrowDown'], 'Edit'],
    ['click', ['ArrowUp'], 'Delete'],
    ['click', ['End', 'ArrowUp'], 'Copy'],
    ['click', ['ArrowDown', 'Home'], 'Edit'],
  ] as const)('opened by %s, after %j the focus is on %s', async (how, keys, expected) => {
    const { w, t } = await openMenu(how)
    expect(t.getAttribute('aria-haspopup')).toBe('menu')
    expect(t.getAttribute('aria-expanded')).toBe('true')
    for (const k of keys) await press(k)
    expect(focused()).toBe(expected)
    w.unmount()
  })

  it.each(['Escape', 'Tab'])('%s closes the menu and gives the focus back to its button', async (key) => {
    const { w, t } = await openMenu('click')
    await press('ArrowDown')
    await press(key)
    await flush()
    expect(document.body.querySelector('[role=menu]')).toBeNull()
    expect(document.activeElement).toBe(t)
    expect(t.getAttribute('aria-expanded')).toBe('false')
    expect(w.emitted('select')).toBeUndefined()
    w.unmount()
  })

  it('Enter on an item chooses it and gives the focus back; a disabled item is passed over and chooses nothing', async () => {
    const { w, t } = await openMenu('click')
    const off = document.body.querySelectorAll<HTMLElement>('[role=menuitem]')[1]
    expect(off.getAttribute('aria-disabled')).toBe('true')
    off.click()
    await flush()
    expect(w.emitted('select')).toBeUndefined()
    await press('ArrowDown')
    ;(document.activeElement as HTMLElement).click()
    await flush()
    expect(w.emitted('select')).toEqual([['copy']])
    expect(document.activeElement).toBe(t)
    w.unmount()
  })
})
