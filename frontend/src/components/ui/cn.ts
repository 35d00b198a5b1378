import { clsx, type ClassValue } from 'clsx'
import { twMerge } from 'tailwind-merge'

// Class lists where a later utility overrides an earlier one.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs))
}
