// What the console checks and asks before it sends or leaves: the checks
// of a form's values with the texts shown at the field at fault, the pixel
// size of a chosen image, the confirmations of a delete and of leaving
// unsaved edits, and the one guard that asks before such edits are left.
// One module, so the pages that use any of it fetch one small file.
//
// The texts follow the console's language directly: they are the console's
// own, not the engine's, and the message bundles keep the published set.
import { askConfirm } from '@/components/ui/confirm'
import { i18n } from '@/i18n'

const TEXT = {
  deleteConfirm: ['删除「{name}」？此操作无法撤销。', 'Delete {name}? This cannot be undone.'],
  readFailed: ['读取失败，重试成功前不能保存：', 'Could not read this; saving stays off until a retry succeeds: '],
  price: ['请输入价格数字，例如 2.99', 'Enter the price as a number, for example 2.99'],
  negative: ['价格不能小于 0', 'A price cannot be below 0'],
  date: ['请输入有效日期，格式 YYYY-MM-DD', 'Enter a real date as YYYY-MM-DD'],
  tooLong: ['最多 {n} 个字符，当前 {count} 个', 'At most {n} characters; this has {count}'],
  points: ['点数须为 1 到 100 的整数', 'Points must be a whole number from 1 to 100'],
  email: ['请输入有效的电子邮件地址', 'Enter a valid email address'],
  udid: ['UDID 须为 24 或 40 位十六进制字符', 'A UDID is 24 or 40 hexadecimal characters'],
  token: ['Device Token 须为十六进制字符（通常 64 位）', 'A device token is hexadecimal (usually 64 characters)'],
  required: ['此项必填。', 'This field is required.'],
  range: ['请输入 {min} 到 {max} 之间的整数', 'Enter a whole number from {min} to {max}'],
  rangeForm: ['有数值超出允许范围，未保存', 'A value is out of range; nothing was saved'],
  url: ['请输入以 https:// 开头的完整网址', 'Enter a full address starting with https://'],
  bundleId: ['Bundle ID 须为反向域名格式，例如 com.example.app', 'A bundle ID is reverse-DNS, for example com.example.app'],
  sku: ['SKU 只能包含字母、数字、点、连字符和下划线，且以字母或数字开头', 'A SKU holds letters, digits, dots, hyphens and underscores, starting with a letter or digit'],
  shotSize: ['{name}：{size} 不是任何设备规格的截图尺寸，未上传', '{name}: {size} matches no device screenshot size; not uploaded'],
  shotSizeType: ['{name}：{size} 不符合所选规格 {type}，未上传', '{name}: {size} does not fit the chosen size {type}; not uploaded'],
  assetSize: ['尺寸不符合所选规格，不能上传', 'The size does not fit the chosen spec; upload is off'],
  otherApp: [
    '该安装包的 Bundle ID 为 {name}，与所选应用不同。仍要关联吗？',
    'This package’s bundle ID is {name}, which is not the chosen app’s. Attach it anyway?',
  ],
} as const

export type CheckText = keyof typeof TEXT

export function checkText(key: CheckText, named: Record<string, string | number> = {}): string {
  const text: string = TEXT[key][i18n.global.locale.value === 'en' ? 1 : 0]
  return text.replace(/\{(\w+)\}/g, (m, k) => (k in named ? String(named[k]) : m))
}

const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)$/

// A price as typed: a plain decimal number that is not below 0.
export function priceProblem(text: string | number | null | undefined): CheckText | '' {
  const s = String(text ?? '').trim()
  if (!NUMBER.test(s)) return 'price'
  return Number(s) < 0 ? 'negative' : ''
}

// A calendar date as YYYY-MM-DD that exists (no 13th month, no 45th day).
export function dateProblem(text: string | null | undefined): CheckText | '' {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? '').trim())
  if (!m) return 'date'
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])]
  const at = new Date(Date.UTC(y, mo - 1, d))
  return at.getUTCFullYear() === y && at.getUTCMonth() === mo - 1 && at.getUTCDate() === d ? '' : 'date'
}

// Characters as a reader counts them (an emoji is one).
export const charLength = (s: string | null | undefined) => Array.from(s ?? '').length

export function lengthProblem(s: string | null | undefined, limit: number): string {
  const n = charLength(s)
  return n > limit ? checkText('tooLong', { n: limit, count: n }) : ''
}

// Points of an achievement as typed: a whole number from 1 to 100.
export function pointsProblem(v: unknown): CheckText | '' {
  const s = String(v ?? '').trim()
  if (!/^\d+$/.test(s)) return 'points'
  const n = Number(s)
  return n >= 1 && n <= 100 ? '' : 'points'
}

export function emailProblem(s: string | null | undefined): CheckText | '' {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(String(s ?? '').trim()) ? '' : 'email'
}

// A UDID with or without its hyphen: 24 or 40 hexadecimal digits.
export function udidProblem(s: string | null | undefined): CheckText | '' {
  const v = String(s ?? '').trim().replace(/-/g, '')
  return /^[0-9a-fA-F]+$/.test(v) && (v.length === 24 || v.length === 40) ? '' : 'udid'
}

// A device token as an app prints it: hexadecimal, an even number of digits,
// blanks and angle brackets of the old description form allowed.
export function tokenProblem(s: string | null | undefined): CheckText | '' {
  const v = String(s ?? '').replace(/[\s<>]/g, '')
  return /^[0-9a-fA-F]+$/.test(v) && v.length % 2 === 0 && v.length >= 16 ? '' : 'token'
}

// A whole number within bounds, as typed.
export function rangeProblem(v: unknown, min: number, max: number): CheckText | '' {
  const s = String(v ?? '').trim()
  if (!/^[+-]?\d+$/.test(s)) return 'range'
  const n = Number(s)
  return n >= min && n <= max ? '' : 'range'
}

// An address a browser can open: http or https with a host.
export function urlProblem(s: string | null | undefined): CheckText | '' {
  const v = String(s ?? '').trim()
  if (!v) return ''
  try {
    const u = new URL(v)
    return (u.protocol === 'https:' || u.protocol === 'http:') && u.hostname.includes('.') ? '' : 'url'
  } catch {
    return 'url'
  }
}

// A bundle ID as App Store Connect takes one: reverse-DNS segments of
// letters, digits and hyphens (the engine's own rule for its bundle IDs).
export function bundleIdProblem(s: string | null | undefined): CheckText | '' {
  const v = String(s ?? '').trim()
  return /^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/.test(v) && !/(^|\.)-|-($|\.)/.test(v) ? '' : 'bundleId'
}

export function skuProblem(s: string | null | undefined): CheckText | '' {
  return /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/.test(String(s ?? '').trim()) ? '' : 'sku'
}

export const APP_NAME_LIMIT = 30
// App Store Connect's limits of a version's texts.
export const DESCRIPTION_LIMIT = 4000
export const WHATS_NEW_LIMIT = 4000
export const KEYWORDS_LIMIT = 100

// The pixel size of an image file, read in the page; null for anything the
// browser cannot show as an image.
export function readImageSize(file: File): Promise<{ width: number; height: number } | null> {
  if (!file.type.startsWith('image/')) return Promise.resolve(null)
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file)
    const img = new Image()
    const done = (v: { width: number; height: number } | null) => {
      URL.revokeObjectURL(url)
      resolve(v)
    }
    img.onload = () => done(img.naturalWidth > 0 && img.naturalHeight > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : null)
    img.onerror = () => done(null)
    img.src = url
  })
}

// Confirmations the pages share: a delete that names what goes, and leaving
// edits that were never saved.
export function confirmDelete(name: string | null | undefined): Promise<boolean> {
  const t = i18n.global.t
  return askConfirm({
    title: t('common.delete'),
    description: checkText('deleteConfirm', { name: (name || '').trim() || '—' }),
    confirmText: t('common.delete'),
    cancelText: t('common.cancel'),
    variant: 'destructive',
  })
}


// The guard itself is the widget kit's, so that dialogs share it.
export { confirmDiscard, hasUnsavedEdits, useLeaveGuard } from '@/components/ui/leaveGuard'
