// The document's title in each language.
export const TITLES: Record<'zh-CN' | 'en', string> = {
  'zh-CN': 'Vellumar 韦拉姆 · 控制台',
  en: 'Vellumar · Console',
}
