import { clsx, type ClassValue } from 'clsx'
import { createTailwindMerge, getDefaultConfig } from 'tailwind-merge'

// The utility groups the kit's own class lists use. Building the merge
// table for these alone, instead of every utility the library knows, takes
// a few milliseconds off the console's first frame. The kit's unit tests
// check, for every pair of classes the kit writes, that this merge agrees
// with the library's full one; a kit class from a group missing here fails
// them.
export const KIT_CLASS_GROUPS = [
  'display', 'overflow', 'overflow-x', 'overflow-y', 'flex-direction', 'flex', 'shrink', 'gap',
  'justify-content', 'align-items', 'place-items', 'p', 'px', 'py', 'pt', 'pb', 'mt', 'mb', 'size',
  'w', 'min-w', 'max-w', 'h', 'min-h', 'font-size', 'font-weight', 'font-family', 'fvn-spacing',
  'tracking', 'leading', 'text-alignment', 'text-color', 'text-decoration', 'underline-offset',
  'text-transform', 'truncate', 'whitespace', 'bg-color', 'rounded', 'border-w', 'border-w-t',
  'border-w-b', 'border-color', 'border-color-b', 'outline-style', 'outline-offset', 'outline-w',
  'outline-color', 'shadow', 'shadow-color', 'ring-w', 'ring-color', 'opacity', 'transition',
  'animate', 'cursor', 'pointer-events', 'resize', 'select',
] as const

const merge = createTailwindMerge(() => {
  const config = getDefaultConfig()
  const all = config.classGroups as Record<string, unknown>
  const classGroups: Record<string, unknown> = {}
  for (const g of KIT_CLASS_GROUPS) if (g in all) classGroups[g] = all[g]
  return { ...config, classGroups } as typeof config
})

// Class lists where a later utility overrides an earlier one.
export function cn(...inputs: ClassValue[]): string {
  return merge(clsx(inputs))
}
