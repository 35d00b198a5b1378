// Mounts a console page with the real English bundle, so that tests read
// the texts a user reads, and helpers to drive the widgets.
import { mount, flushPromises, type VueWrapper } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import { nextTick, type Component, type Plugin } from 'vue'
import en from '@/i18n/en/index'

export function mountPage(page: Component, plugins: Plugin[] = []): VueWrapper<any> {
  const i18n = createI18n({ legacy: false, locale: 'en', fallbackLocale: 'en', messages: { en } as any, missingWarn: false, fallbackWarn: false })
  return mount(page, { attachTo: document.body, global: { plugins: [i18n, ...plugins] } })
}

export async function settle(): Promise<void> {
  await flushPromises()
  await nextTick()
  await flushPromises()
}

export const byTestId = (id: string) => Array.from(document.body.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`))
export const one = (id: string): HTMLElement => {
  const all = byTestId(id)
  if (all.length !== 1) throw new Error(`expected one [data-testid=${id}], found ${all.length}`)
  return all[0]
}

export async function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error('nothing to click')
  ;(el as HTMLElement).click()
  await settle()
}

export async function type(wrapperEl: HTMLElement, value: string): Promise<void> {
  const input = (wrapperEl.tagName === 'INPUT' || wrapperEl.tagName === 'TEXTAREA' ? wrapperEl : wrapperEl.querySelector('input, textarea')) as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
  await nextTick()
}

// Opens a select by its test id and picks the option with that label.
export async function choose(id: string, label: string | RegExp): Promise<void> {
  await click(one(id))
  const options = Array.from(document.body.querySelectorAll<HTMLElement>('[role=option]'))
  const hit = options.find((o) => (typeof label === 'string' ? o.textContent?.trim().startsWith(label) : label.test(o.textContent || '')))
  if (!hit) throw new Error(`no option ${label} among ${options.map((o) => o.textContent?.trim()).join(' | ')}`)
  await click(hit)
}

export const buttonByText = (text: string, root: ParentNode = document.body) =>
  Array.from(root.querySelectorAll<HTMLButtonElement>('button')).find((b) => b.textContent?.trim() === text)

// Chooses a command of a row's menu: opens the menu, then clicks the item.
export async function menuItem(row: Element, menu: string, command: string): Promise<HTMLButtonElement> {
  await click(row.querySelector(`[data-testid=${menu}]`))
  const item = document.body.querySelector(`[data-testid=${menu}-${command}]`)?.closest('button') as HTMLButtonElement
  if (!item) throw new Error(`no ${command} in ${menu}`)
  return item
}
