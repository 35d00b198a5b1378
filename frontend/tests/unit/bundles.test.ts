import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '@/i18n/en/index'
import zh from '@/i18n/zh-CN/index'
import { GROUPS as GROUP_ORDER } from '@/i18n/groups'
import { compileMessage, parseMessage } from '@/i18n/compile'
import { SRC, holds, keysIn, missingKeys, sourceTexts } from './messageKeys'

function leaves(obj: Record<string, any>, prefix = ''): [string, string][] {
  const out: [string, string][] = []
  for (const [k, v] of Object.entries(obj)) {
    if (v !== null && typeof v === 'object') out.push(...leaves(v, prefix + k + '.'))
    else out.push([prefix + k, v])
  }
  return out
}

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

// The published groups in their order; the console's own groups (what a
// failure says, the names of codes) follow them. No group's size is pinned:
// a new message is no fault.
const GROUPS = [
  'app', 'nav', 'common', 'login', 'dashboard', 'certs', 'profiles', 'devices', 'bundles', 'apps', 'version', 'upload',
  'push', 'files', 'accounts', 'udid', 'settings', 'states', 'appOps', 'theme', 'usb',
]
const OWN_GROUPS = ['errors', 'codes']

describe('message bundles', () => {
  it('hold the same groups and keys in the same order', () => {
    expect(Object.keys(en)).toEqual(Object.keys(zh))
    expect(leaves(en).map(([k]) => k)).toEqual(leaves(zh).map(([k]) => k))
  })

  it('keep the published groups in their order, before the console\'s own', () => {
    const order = [...GROUPS, ...OWN_GROUPS]
    expect([...GROUP_ORDER]).toEqual(order)
    expect(Object.keys(en)).toEqual(order)
  })

  it('give every key a text and the same placeholders in both languages', () => {
    const allowed = new Set('build count date fail keyId masked mode ms n name ok password rebuilt removed rows time ver'.split(' '))
    const z = new Map(leaves(zh))
    for (const [k, text] of leaves(en)) {
      expect(typeof text, k).toBe('string')
      expect(text.trim(), k).not.toBe('')
      expect((z.get(k) || '').trim(), k).not.toBe('')
      expect([k, placeholders(z.get(k)!)]).toEqual([k, placeholders(text)])
      for (const p of placeholders(text)) expect(allowed.has(p), `${k}: {${p}}`).toBe(true)
    }
  })

  it('compile in the message library, fill placeholders and fall back to the key', () => {
    const i18n = createI18n({ legacy: false, locale: 'zh-CN', fallbackLocale: 'en', messages: { en, 'zh-CN': zh } as any, missingWarn: false, fallbackWarn: false })
    const t = i18n.global.t
    for (const locale of ['en', 'zh-CN']) {
      i18n.global.locale.value = locale as any
      for (const [k] of leaves(en)) expect(t(k), k).not.toBe(k)
    }
    i18n.global.locale.value = 'en'
    expect(t('app.modeSwitched', { mode: 'Live mode' })).toBe('Switched to Live mode')
    expect(t('login.freeAppleIdPlaceholder')).toBe('name@example.com')
    expect(t('no.such.key')).toBe('no.such.key')
    i18n.global.locale.value = 'zh-CN'
    expect(t('app.modeSwitched', { mode: '正式模式' })).toBe('已切换至正式模式')
  })

  it('use English for a key the Chinese bundle lacks', () => {
    const partial = JSON.parse(JSON.stringify(zh))
    delete partial.common.refresh
    const i18n = createI18n({ legacy: false, locale: 'zh-CN', fallbackLocale: 'en', messages: { en, 'zh-CN': partial } as any, missingWarn: false, fallbackWarn: false })
    expect(i18n.global.t('common.refresh')).toBe('Refresh')
    expect(i18n.global.t('common.save')).toBe('保存')
  })

  it("compile in the console's own compiler to what the library's compiler gives", () => {
    const options = { legacy: false, fallbackLocale: 'en', messages: { en, 'zh-CN': zh } as any, missingWarn: false, fallbackWarn: false, warnHtmlMessage: false } as const
    const library = createI18n({ ...options, locale: 'en' })
    const ours = createI18n({ ...options, locale: 'en', messageCompiler: compileMessage })
    const values = Object.fromEntries('build count date fail keyId masked mode ms n name ok password rebuilt removed rows time ver'.split(' ').map((p, i) => [p, `<${p}:${i}>`]))
    for (const locale of ['en', 'zh-CN'] as const) {
      library.global.locale.value = locale
      ours.global.locale.value = locale
      for (const [k] of leaves(en)) {
        expect([k, ours.global.t(k, values)]).toEqual([k, library.global.t(k, values)])
        expect([k, ours.global.t(k)]).toEqual([k, library.global.t(k)])
      }
      expect(ours.global.t('no.such.key')).toBe('no.such.key')
    }
  })
})

describe('the message compiler', () => {
  it.each([
    ['plain text', 'Save', ['Save']],
    ['empty', '', ['']],
    ['named', 'Hi {name}!', ['Hi ', { named: 'name' }, '!']],
    ['spaces inside the braces', 'Hi { name }', ['Hi ', { named: 'name' }]],
    ['a list placeholder', '{0} of {1}', [{ list: 0 }, ' of ', { list: 1 }]],
    ['a quoted literal', "name{'@'}example.com", ['name@example.com']],
    ['a literal brace', "a{'{'}b", ['a{b']],
    ['a literal closing brace', "a{'}'}b{ n }", ['a}b', { named: 'n' }]],
    ['an unclosed brace', 'a {b', ['a {b']],
    ['a lone closing brace', 'a } b', ['a } b']],
    ['placeholders side by side', '{n}{ms}', [{ named: 'n' }, { named: 'ms' }]],
  ])('parses %s', (_, source, parts) => {
    expect(parseMessage(source)).toEqual(parts)
  })

  it('fills placeholders, shows missing ones as nothing, and compiles a text once', () => {
    const i18n = createI18n({
      legacy: false,
      locale: 'en',
      messages: { en: { a: 'Removed {removed} of {count}, {0}', b: 'Removed {removed} of {count}, {0}' } },
      messageCompiler: compileMessage,
    })
    expect(i18n.global.t('a', { removed: 2, count: 5 })).toBe('Removed 2 of 5, ')
    expect(i18n.global.t('a', ['x'])).toBe('Removed  of , x')
    const ctx = { key: 'a', locale: 'en' } as any
    expect(compileMessage('Removed {removed} of {count}, {0}', ctx)).toBe(compileMessage('Removed {removed} of {count}, {0}', ctx))
  })
})


describe('the keys the code uses', () => {
  const used = sourceTexts()

  it('are found in templates, scripts and column definitions, and each exists as a text in both bundles', () => {
    const all = new Set(Object.values(used).flatMap((text) => keysIn(text).map((k) => k.key)))
    for (const key of ['errors.network', 'common.retry', 'common.actions', 'app.console']) expect(all.has(key), key).toBe(true)
    expect(missingKeys(used, { en, 'zh-CN': zh })).toEqual([])
  })

  it('fail on a misspelt key wherever it is named, and on one that only one bundle holds', () => {
    const page = `<script setup lang="ts">
const columns = defineColumns<Row>([{ key: 'name', header: 'common.nmae' }, { key: 'id', headerText: 'ID' }])
const label = computed(() => i18n.global.t('commn.copy'))
const words = ['common.save', 'common.svae']
const state = (s: string) => t(\`states.\${s}\`) + te(\`stats.\${s}\`)
</script>
<template><UiButton :title="t('comon.close')">{{ t("devices.udidd") }} {{ $t('common.cancel') }}</UiButton></template>`
    expect(missingKeys({ 'Page.vue': page }, { en, 'zh-CN': zh }).sort()).toEqual(
      ['common.nmae', 'commn.copy', 'common.svae', 'stats.${s}', 'comon.close', 'devices.udidd'].flatMap((k) => [`en ${k} (Page.vue)`, `zh-CN ${k} (Page.vue)`]).sort(),
    )
    const partial = structuredClone(zh) as any
    delete partial.common.save
    expect(missingKeys({ 'Page.vue': "t('common.save')" }, { en, 'zh-CN': partial })).toEqual(['zh-CN common.save (Page.vue)'])
  })

  it("give each reason the engine can write beside a refusal, and each of its error codes, a text in both bundles", async () => {
    const { reasons } = (await import('@/lib/error-reasons.json')).default as { reasons: string[] }
    expect(reasons).toContain('invalid_bundle_id')
    // The codes as the engine's envelope writer spells them.
    const envelope = readFileSync(join(SRC, '../../src/engine/core/envelope.cpp'), 'utf8')
    const codes = [...envelope.matchAll(/return "([A-Z][A-Z_]+)"/g)].map((m) => m[1])
    expect(codes).toContain('UPSTREAM_ERROR')
    for (const [name, bundle] of [['en', en], ['zh-CN', zh]] as const) {
      for (const r of reasons) expect(holds(bundle, `errors.reason.${r}`), `${name} reason ${r}`).toBe(true)
      for (const c of codes) expect(holds(bundle, `errors.code.${c}`), `${name} code ${c}`).toBe(true)
    }
  })
})
