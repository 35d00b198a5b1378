// The message library: Chinese by default, English as fallback, only the
// bundle in use loaded. A key missing everywhere shows as the key itself.
import { createI18n } from 'vue-i18n'
import { LOCALE_KEY, readStored, writeStored } from '@/lib/storage'
import { compileMessage } from './compile'
import { TITLES } from './titles'

export type Locale = 'zh-CN' | 'en'

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: 'zh-CN',
  fallbackLocale: 'en',
  messages: {},
  missingWarn: false,
  fallbackWarn: false,
  warnHtmlMessage: false,
  messageCompiler: compileMessage,
})

const loaded = new Set<string>()
const loading = new Map<string, Promise<void>>()

const loaders: Record<Locale, () => Promise<{ default: Record<string, unknown> }>> = {
  en: () => import('./en/index'),
  'zh-CN': () => import('./zh-CN/index'),
}

export function normalizeLocale(lang: string | null | undefined): Locale {
  return lang === 'en' ? 'en' : 'zh-CN'
}

export async function loadLocaleMessages(lang: string | null | undefined): Promise<Locale> {
  const locale = normalizeLocale(lang)
  if (loaded.has(locale)) return locale
  let p = loading.get(locale)
  if (!p) {
    p = loaders[locale]()
      .then((mod) => {
        i18n.global.setLocaleMessage(locale, mod.default as any)
        loaded.add(locale)
      })
      .finally(() => loading.delete(locale))
    loading.set(locale, p)
  }
  await p
  return locale
}

export async function setLocale(lang: string | null | undefined): Promise<Locale> {
  const locale = await loadLocaleMessages(lang)
  i18n.global.locale.value = locale
  writeStored(LOCALE_KEY, locale)
  return locale
}

export function storedLocale(): Locale {
  return normalizeLocale(readStored(LOCALE_KEY))
}

export { TITLES } from './titles'

export function applyDocumentLocale(locale: string): void {
  const l = normalizeLocale(locale)
  document.documentElement.lang = l
  document.title = TITLES[l]
}
