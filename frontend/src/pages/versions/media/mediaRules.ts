// The rules of the version editor's screenshots and previews: the drag
// reorder, display-type names and choices, what an upload sends, which files
// the page refuses before sending, and which preview items play as video.
import type { DisplayType, MediaItem } from '@/api/media'

// The new order after dropping `dragged` on `target`: the dragged item leaves
// its place and takes the target's index, the items between shift by one.
// Null when nothing changes (no drag, a drop on itself, an unknown id).
export function moveItem<T extends { id: string }>(items: readonly T[], dragged: string, target: string): T[] | null {
  if (!dragged || !target || dragged === target) return null
  const from = items.findIndex((i) => i.id === dragged)
  const to = items.findIndex((i) => i.id === target)
  if (from < 0 || to < 0) return null
  const next = items.slice()
  const [moved] = next.splice(from, 1)
  next.splice(to, 0, moved!)
  return next
}

// One set as the page shows it, screenshots or preview videos alike.
export interface MediaSetView {
  id: string
  display_type: string
  items: MediaItem[]
}

// A drag in one set: which set it started in, what is dragged and hovered.
export interface DragState {
  setId: string
  dragged: string
  hovered: string
}
export const noDrag = (): DragState => ({ setId: '', dragged: '', hovered: '' })

// The order a drop asks for, or null when the drop does nothing: a drag from
// another set, nothing dragged, or an item dropped on itself.
export function dropOrder<T extends { id: string }>(drag: DragState, setId: string, items: readonly T[], target: string): T[] | null {
  if (!drag.dragged || drag.setId !== setId) return null
  return moveItem(items, drag.dragged, target)
}

// A display type is named by its title when the key is known, else by the key.
export function displayTypeName(key: string, types: readonly DisplayType[]): string {
  const t = types.find((d) => d.key === key)
  return t?.title || key
}

export function displayTypeLabel(d: DisplayType): string {
  return `${d.title || d.key} (${d.width ?? '?'}×${d.height ?? '?'})`
}

export const AUTO = 'AUTO'

export function screenshotTypeOptions(types: readonly DisplayType[], autoLabel: string) {
  return [{ label: autoLabel, value: AUTO }, ...types.map((d) => ({ label: displayTypeLabel(d), value: d.key }))]
}

// The watch's largest size takes screenshots only.
export function previewTypeOptions(types: readonly DisplayType[]) {
  return types.filter((d) => d.key !== 'WATCH_ULTRA').map((d) => ({ label: displayTypeLabel(d), value: d.key }))
}

// The engine detects the type itself when asked for "auto".
export const screenshotUploadType = (choice: string) => (choice === AUTO || !choice ? 'auto' : choice)

export function previewUploadFields(displayType: string, timeCode: string): Record<string, string> {
  const fields: Record<string, string> = { display_type: displayType || 'IPHONE_6_7' }
  const code = timeCode.trim()
  if (code) fields.preview_frame_time_code = code
  return fields
}

const lowerExt = (name: string) => {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? '' : name.slice(dot).toLowerCase()
}

export const SCREENSHOT_ACCEPT = 'image/png,image/jpeg'
export const SCREENSHOT_DROP_ACCEPT = 'image/png,image/jpeg,.png,.jpg,.jpeg'
export const PREVIEW_ACCEPT = '.mp4,.mov,.m4v,video/mp4,video/quicktime'
// The engine's limit for one preview video (500 MiB).
export const PREVIEW_MAX_BYTES = 524_288_000

export type FileRefusal = '' | 'type' | 'size'

// A dropped file passes no chooser's filter: the page checks it before sending.
export function screenshotRefusal(file: { name: string; type?: string }): FileRefusal {
  const type = (file.type || '').toLowerCase()
  if (type === 'image/png' || type === 'image/jpeg') return ''
  return ['.png', '.jpg', '.jpeg'].includes(lowerExt(file.name)) ? '' : 'type'
}

export function previewRefusal(file: { name: string; size: number }): FileRefusal {
  if (!['.mp4', '.mov', '.m4v'].includes(lowerExt(file.name))) return 'type'
  return file.size > PREVIEW_MAX_BYTES ? 'size' : ''
}

const IMAGE_URL = /\.(png|jpe?g|webp)(\?.*)?$/
const VIDEO_URL = /\.(mp4|mov|m4v)(\?.*)?$/
const VIDEO_NAME = /\.(mp4|mov|m4v)$/

// Whether a preview card plays the item as a video.
export function isVideoItem(item: Pick<MediaItem, 'url' | 'file_name'>): boolean {
  const url = (item.url || '').toLowerCase()
  if (!url) return false
  if (url.startsWith('/api/account/previews/')) return true
  if (IMAGE_URL.test(url)) return false
  return VIDEO_URL.test(url) || VIDEO_NAME.test((item.file_name || '').toLowerCase())
}

// The selected localization after a read: kept while it exists, else the first.
export function keepSelection(selected: string, ids: readonly string[]): string {
  if (selected && ids.includes(selected)) return selected
  return ids[0] ?? ''
}

// Adds a value once or removes it, for the checkbox lists.
export function toggleValue(list: readonly string[], value: string, on: boolean): string[] {
  const without = list.filter((v) => v !== value)
  return on ? [...without, value] : without
}

// Rendering keys for a set's items that let the page reuse its elements. An
// item keeps the key it had, so a reorder moves elements; keys of items gone
// pass in order to the new ones, so another localization's set of the same
// display type fills the elements already there instead of building them
// again. `slots` is the previous call's result (items in their old order).
export interface SlotKeys {
  slots: Map<string, number>
  next: number
}
export function slotKeys(prev: SlotKeys, ids: readonly string[]): SlotKeys {
  const present = new Set(ids)
  const free: number[] = []
  for (const [id, k] of prev.slots) if (!present.has(id)) free.push(k)
  const slots = new Map<string, number>()
  let next = prev.next
  let f = 0
  for (const id of ids) {
    if (slots.has(id)) continue
    const k = prev.slots.get(id) ?? (f < free.length ? free[f++]! : next++)
    slots.set(id, k)
  }
  return { slots, next }
}
export const noSlots = (): SlotKeys => ({ slots: new Map(), next: 0 })

// How many items render in the first frame: about a screenful. The rest
// follow a chunk per frame, in order, so no single task builds them all.
export const FIRST_FRAME_ITEMS = 14
export const ITEMS_PER_FRAME = 14

// How many of each set's items render when `shown` items of all the sets,
// taken in order, may render.
export function itemLimits(counts: readonly number[], shown: number): number[] {
  let left = shown
  return counts.map((n) => {
    const k = Math.min(n, Math.max(0, left))
    left -= k
    return k
  })
}

// The sizes App Store Connect takes per screenshot display type, as the
// engine checks them, and whether a type also takes the landscape turn.
const SHOT_SIZES: Record<string, { rotate: boolean; sizes: [number, number][] }> = {
  IPHONE_6_7: { rotate: true, sizes: [[1290, 2796], [1320, 2868], [1260, 2736]] },
  IPHONE_6_5: { rotate: true, sizes: [[1284, 2778], [1242, 2688]] },
  IPHONE_6_1: { rotate: true, sizes: [[1179, 2556], [1170, 2532], [1206, 2622], [1080, 2340]] },
  IPHONE_5_8: { rotate: true, sizes: [[1125, 2436]] },
  IPHONE_5_5: { rotate: true, sizes: [[1242, 2208]] },
  IPHONE_4_7: { rotate: true, sizes: [[750, 1334]] },
  IPAD_PRO_3GEN_129: { rotate: true, sizes: [[2048, 2732], [2064, 2752]] },
  IPAD_PRO_12_9: { rotate: true, sizes: [[2048, 2732]] },
  IPAD_10_5: { rotate: true, sizes: [[1668, 2388], [1668, 2224], [1640, 2360], [1488, 2266], [1668, 2420]] },
  DESKTOP: { rotate: false, sizes: [[1280, 800], [1440, 900], [2560, 1600], [2880, 1800]] },
  APPLE_TV: { rotate: false, sizes: [[1920, 1080], [3840, 2160]] },
  WATCH_ULTRA: { rotate: false, sizes: [[410, 502], [422, 514], [416, 496], [396, 484], [368, 448], [312, 390]] },
}

function fitsRow(key: string, w: number, h: number, types: readonly DisplayType[]): boolean {
  const row = SHOT_SIZES[key]
  const own = types.find((d) => d.key === key)
  const sizes: [number, number][] = [...(row?.sizes || []), ...(own?.width && own?.height ? [[own.width, own.height] as [number, number]] : [])]
  const rotate = row ? row.rotate : true
  return sizes.some(([sw, sh]) => (sw === w && sh === h) || (rotate && sw === h && sh === w))
}

// Whether a screenshot of this pixel size can go up as the chosen type (or,
// for AUTO, as any type). A type the console knows no sizes of is left to
// the engine.
export function screenshotSizeFits(choice: string, width: number, height: number, types: readonly DisplayType[]): boolean {
  if (choice === AUTO || !choice) {
    const keys = new Set([...Object.keys(SHOT_SIZES), ...types.map((d) => d.key)])
    return [...keys].some((k) => fitsRow(k, width, height, types))
  }
  if (!SHOT_SIZES[choice] && !types.some((d) => d.key === choice && d.width && d.height)) return true
  return fitsRow(choice, width, height, types)
}
