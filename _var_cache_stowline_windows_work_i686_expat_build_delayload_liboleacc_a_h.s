# Import trampoline
	.section	.text
	.global	___tailMerge__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a
___tailMerge__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a:
	pushl %ecx
	pushl %edx
	pushl %eax
	pushl $__DELAY_IMPORT_DESCRIPTOR__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a
	call ___delayLoadHelper2@8
	popl %edx
	popl %ecx
	jmp *%eax

# DELAY_IMPORT_DESCRIPTOR
.section	.text$2
.global __DELAY_IMPORT_DESCRIPTOR__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a
__DELAY_IMPORT_DESCRIPTOR__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a:
	.long 1	# grAttrs
	.rva	___var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a_iname	# rvaDLLName
	.rva	__DLL_HANDLE__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a	# rvaHmod
	.rva	__IAT__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a	# rvaIAT
	.rva	__INT__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a	# rvaINT
	.long	0	# rvaBoundIAT
	.long	0	# rvaUnloadIAT
	.long	0	# dwTimeStamp

.section .data
__DLL_HANDLE__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a:
	.long	0	# Handle

#Stuff for compatibility
	.section	.idata$5
	.long	0
__IAT__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a:
	.section	.idata$4
	.long	0
	.section	.idata$4
__INT__var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a:
	.section	.idata$2
